/*
 * Implements the updater test helpers: Ed25519 test keys and signatures through OpenSSL, gzip tar
 * archives built in memory through libarchive, and small file and folder utilities. SigningKey
 * keeps only the raw 32-byte keys and rebuilds an EVP_PKEY from them on each call that needs one.
 * makeTarGz writes the ArchiveEntry items, in order, into a std::string, and installTree supplies
 * a typical entry list for it. TempFolder, readFile, writeFile and waitForFile are the filesystem
 * helpers the updater tests share.
 */
#include "unit/app/UpdaterFixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/ReleaseSignature.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Lets std::unique_ptr release an EVP_PKEY with EVP_PKEY_free.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Throws when OpenSSL rejects the raw bytes, for example a key that is not 32 bytes long.
PkeyPtr privateKeyFrom(const Bytes& raw) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) throw std::runtime_error("bad test key");
    return key;
}

}  // namespace

// Both raw Ed25519 keys are 32 bytes. length is reset to 32 before each export because OpenSSL
// takes it as the buffer size and writes back the size it used.
SigningKey SigningKey::generate() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("cannot make a test key");
    SigningKey made;
    made.privateKey.resize(32);
    made.publicKey.resize(32);
    size_t length = 32;
    EVP_PKEY_get_raw_private_key(key.get(), made.privateKey.data(), &length);
    length = 32;
    EVP_PKEY_get_raw_public_key(key.get(), made.publicKey.data(), &length);
    return made;
}

std::string SigningKey::publicKeyHex() const {
    return ReleaseSignature::toHex(publicKey);
}

// Writes the public key in PEM form to a memory BIO. The data pointer points into the BIO's own
// buffer, so the string must be copied before BIO_free.
std::string SigningKey::publicKeyPEM() const {
    PkeyPtr key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string SigningKey::privateKeyPEM() const {
    PkeyPtr key = privateKeyFrom(privateKey);
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher and null passphrase leave the PEM unencrypted.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// Ed25519 signs in one shot: DigestSignInit takes no digest, and DigestSign covers all of data.
// The signer field carries the public key, so the serialized text names the key that made the
// signature.
std::string SigningKey::signatureFile(ByteSpan data) const {
    PkeyPtr key = privateKeyFrom(privateKey);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    ReleaseSignature signature;
    signature.signer = publicKey;
    signature.signature.resize(ReleaseSignature::signatureSize);
    size_t length = signature.signature.size();
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.signature.data(), &length, data.data(),
                       data.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    return signature.serialize();
}

// The write callback appends each compressed block to out; no open or close callbacks are needed
// for a string target.
std::string makeTarGz(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        // The permission bits are set apart from the file type, which each case below sets.
        archive_entry_set_perm(entry, item.mode);
        switch (item.type) {
            case ArchiveEntry::Type::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case ArchiveEntry::Type::directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Type::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.target.c_str());
                break;
            // A hard link is stored as a regular entry that names its target, with no size set and
            // no data written.
            case ArchiveEntry::Type::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.target.c_str());
                break;
            case ArchiveEntry::Type::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(writer, entry);
        // Only file entries with content write data, matching the size given in their header.
        if (item.type == ArchiveEntry::Type::file && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the last gzip block and trailer into out, so out is complete only after this
    // call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// Directory paths end with '/'. The two links form a chain: bin/library leads to
// lib/libvelmora.so, which leads to libvelmora.so.2.
std::vector<ArchiveEntry> installTree(const std::string& launcherBody) {
    using Type = ArchiveEntry::Type;
    return {
        {"Velmora-Teacher/", Type::directory, "", "", 0755},
        {"Velmora-Teacher/.velmora-install", Type::file, "velmora-teacher 2.0.0\n", "", 0644},
        {"Velmora-Teacher/bin/", Type::directory, "", "", 0755},
        {"Velmora-Teacher/bin/velmora-teacher", Type::file, launcherBody, "", 0755},
        {"Velmora-Teacher/lib/", Type::directory, "", "", 0755},
        {"Velmora-Teacher/lib/libvelmora.so.2", Type::file, "library v2", "", 0644},
        {"Velmora-Teacher/lib/libvelmora.so", Type::symlink, "", "libvelmora.so.2", 0777},
        {"Velmora-Teacher/bin/library", Type::symlink, "", "../lib/libvelmora.so", 0777},
    };
}

// The name holds the process id and a per-process counter, so folders differ within one run and
// across parallel test processes. The remove_all clears any folder left from an earlier process
// with the same pid.
TempFolder::TempFolder(const std::string& name) {
    static std::atomic<int> counter{0};
    root = fs::temp_directory_path() /
           ("velmora-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    fs::create_directories(root);
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// A file that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are created first. The temporary stream is closed at the end of its statement, so
// the text is written before chmod applies the mode.
void writeFile(const fs::path& path, const std::string& text, unsigned mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// A file that exists but is still empty does not count. The error_code overloads keep the check
// from throwing while another process creates or renames the file.
bool waitForFile(const fs::path& path, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace velmora::test
