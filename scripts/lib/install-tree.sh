# Lays out one Velmora install tree: the folder a release archive holds, a per-user install
# lives in and the updater replaces. Sourced by scripts/release and scripts/install.
#
#   lay_out_tree FOLDER PROGRAM BINARY VERSION REVISION
#
# FOLDER/bin/PROGRAM, for the console its launcher entry and icon under FOLDER/share (the
# same places as the install rules), the per-user installer FOLDER/install, and the marker
# FOLDER/.velmora-install ("PROGRAM VERSION REVISION") that makes the folder replaceable.
lay_out_tree() {
    local folder=$1 program=$2 binary=$3 version=$4 revision=$5
    local source_root
    source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    mkdir -p "$folder/bin"
    install -m 0755 "$binary" "$folder/bin/$program"
    if [ "$program" = velmora-teacher ]; then
        install -D -m 0644 "$source_root/data/velmora-teacher.desktop" \
            "$folder/share/applications/velmora-teacher.desktop"
        install -D -m 0644 "$source_root/data/velmora-teacher.svg" \
            "$folder/share/icons/hicolor/scalable/apps/velmora-teacher.svg"
    fi
    install -m 0755 "$source_root/scripts/install" "$folder/install"
    printf '%s %s %s\n' "$program" "$version" "$revision" >"$folder/.velmora-install"
    chmod 0644 "$folder/.velmora-install"
}
