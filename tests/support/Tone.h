#pragma once

// A test tone on the private PulseAudio's null sink, for tests that capture the system sound.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora::testing {

/// The output of a shell command, trimmed of its last newline.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

/// A sine tone played into the null sink while it lives.
class Tone {
  public:
    Tone() {
        module = commandOutput(
            "pactl load-module module-sine sink=velmora_null frequency=440 2>/dev/null");
    }
    ~Tone() {
        if (!module.empty())
            std::system(("pactl unload-module " + module + " 2>/dev/null").c_str());
    }
    Tone(const Tone&) = delete;
    Tone& operator=(const Tone&) = delete;

    bool playing() const { return !module.empty(); }

  private:
    std::string module;
};

}  // namespace velmora::testing
