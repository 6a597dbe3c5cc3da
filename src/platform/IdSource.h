#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace velmora {

/// Makes a random (version 4) UUID in upper-case text, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUID();

/// @brief Where identifiers (roster ids, node ids, temporary names) come from: random UUIDs in
/// the running console, a predictable sequence in tests.
class IdSource {
  public:
    virtual ~IdSource() = default;
    virtual std::string makeID() = 0;

    /// Random UUIDs; shared, any thread.
    static IdSource& random();
};

/// @brief "<prefix>1", "<prefix>2", … (tests). Any thread.
class SequentialIdSource final : public IdSource {
  public:
    explicit SequentialIdSource(std::string prefix = "id-") : prefix(std::move(prefix)) {}
    std::string makeID() override;

  private:
    const std::string prefix;
    std::mutex lock;
    std::uint64_t next = 1;  // guarded by lock
};

}  // namespace velmora
