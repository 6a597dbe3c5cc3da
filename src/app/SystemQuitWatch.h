#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace velmora {

/// @brief Hears the system end the session and lets the console go without the password:
/// logind's PrepareForShutdown, the session manager's log-out request and SIGTERM (and
/// SIGINT from the terminal that started it). Each authorises the quit, then calls onQuit.
/// SIGTERM and SIGINT must be blocked in every thread before the watch is made.
class SystemQuitWatch : public QObject {
    Q_OBJECT
  public:
    explicit SystemQuitWatch(std::function<void()> onQuit, QObject* parent = nullptr);
    ~SystemQuitWatch() override;

  public slots:
    void prepareForShutdown(bool starting);

  private:
    void systemEnds(const char* why);
    void readSignal();

    std::function<void()> onQuit;
    int signalFd = -1;
    QSocketNotifier* notifier = nullptr;
};

}  // namespace velmora
