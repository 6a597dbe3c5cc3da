#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ops/DiagLog.h"

namespace velmora::testing {

/// Points the diagnostic log at a fresh folder for one test and reads its lines back.
class DiagCapture {
  public:
    explicit DiagCapture(const std::string& tag)
        : folder(std::filesystem::temp_directory_path() /
                 ("velmora-" + tag + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(folder);
        DiagLog::setDirectoryForTesting(folder);
    }
    ~DiagCapture() {
        DiagLog::flush();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    /// The messages (after the "[process] [time] " prefix) logged so far that contain `part`.
    std::vector<std::string> messages(const std::string& part = "") const {
        DiagLog::flush();
        std::vector<std::string> found;
        std::ifstream in(DiagLog::logPath());
        for (std::string line; std::getline(in, line);) {
            const auto start = line.find("] ", line.find("] ") + 2);
            std::string message = start == std::string::npos ? line : line.substr(start + 2);
            if (message.find(part) != std::string::npos) found.push_back(std::move(message));
        }
        return found;
    }

    /// The whole log file as written so far.
    std::string text() const {
        DiagLog::flush();
        std::ifstream in(DiagLog::logPath(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    std::filesystem::path folder;
};

}  // namespace velmora::testing
