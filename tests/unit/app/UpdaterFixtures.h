#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace velmora::test {

/// An Ed25519 key made for one test run; never a release key.
class SigningKey {
  public:
    static SigningKey generate();
    std::string publicKeyHex() const;
    std::string publicKeyPEM() const;
    /// The private key as an unencrypted PEM (PKCS #8), as openssl genpkey writes it.
    std::string privateKeyPEM() const;
    /// The ".sig" file text for `data`, as scripts/release writes it.
    std::string signatureFile(ByteSpan data) const;

  private:
    Bytes privateKey;  // raw 32 bytes
    Bytes publicKey;   // raw 32 bytes
};

struct ArchiveEntry {
    enum class Type { file, directory, symlink, hardlink, fifo };
    std::string path;
    Type type = Type::file;
    std::string content;  // file contents
    std::string target;   // link target
    unsigned mode = 0644;
};

/// A gzip-compressed tar of the entries, in order.
std::string makeTarGz(const std::vector<ArchiveEntry>& entries);

/// A release install tree "Velmora-Teacher/" with the install marker, a launcher script
/// "bin/velmora-teacher" with the given body, and a library file reached through a link.
std::vector<ArchiveEntry> installTree(const std::string& launcherBody);

/// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
  public:
    explicit TempFolder(const std::string& name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return root; }

  private:
    std::filesystem::path root;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);
/// Waits (polling, up to `seconds`) until the file exists and is not empty.
bool waitForFile(const std::filesystem::path& path, double seconds);

}  // namespace velmora::test
