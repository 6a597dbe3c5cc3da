#include "ops/DisplayKeepAlive.h"

#include <mutex>

#include "ops/DiagLog.h"
#include "ops/KeepAwakeHold.h"
#include "platform/SerialQueue.h"

namespace velmora {

struct DisplayKeepAlive::Core {
    Core(std::unique_ptr<KeepAwakeBackend> facility, EventLoop& queue)
        : backend(std::move(facility)), worker(queue) {}

    ~Core() {
        if (!token) return;
        if (auto failure = token->end()) DiagLog::log("解除屏幕喚醒失敗：" + *failure);
    }

    /// Brings the held inhibition in line with the count. Runs on the worker only, so one
    /// backend call is in flight at a time; every engage/release posts one, so a change that
    /// arrives during a backend call is handled by the settle that follows.
    void settle() {
        bool wanted = false;
        bool held = false;
        {
            std::lock_guard guard(lock);
            wanted = refCount > 0;
            held = token != nullptr;
        }
        if (wanted && !held) {
            KeepAwakeAttempt attempt = backend->beginActivity(reason);
            if (!attempt.activity) {
                DiagLog::log("保持屏幕喚醒失敗：" + attempt.error);
                return;
            }
            std::lock_guard guard(lock);
            token = std::move(attempt.activity);
        } else if (!wanted && held) {
            std::unique_ptr<KeepAwakeActivity> ending;
            {
                std::lock_guard guard(lock);
                ending = std::move(token);
            }
            if (auto failure = ending->end()) DiagLog::log("解除屏幕喚醒失敗：" + *failure);
        }
    }

    const std::unique_ptr<KeepAwakeBackend> backend;  // worker only
    EventLoop& worker;

    mutable std::mutex lock;
    std::unique_ptr<KeepAwakeActivity> token;  // guarded by lock; replaced on the worker only
    int refCount = 0;                          // guarded by lock; never below 0
};

DisplayKeepAlive& DisplayKeepAlive::shared() {
    // Never destroyed: a broadcast may still hold the inhibition while the process exits; the
    // desktop drops it with our bus connection, inhibitor descriptor or X11 client anyway.
    static auto* const queue = new SerialQueue("velmora.keepawake");
    static auto* const instance = new DisplayKeepAlive(makeDesktopKeepAwakeBackend(), *queue);
    return *instance;
}

DisplayKeepAlive::DisplayKeepAlive(std::unique_ptr<KeepAwakeBackend> backend, EventLoop& worker)
    : core(std::make_shared<Core>(std::move(backend), worker)) {}

DisplayKeepAlive::~DisplayKeepAlive() = default;

void DisplayKeepAlive::engage() {
    {
        std::lock_guard guard(core->lock);
        ++core->refCount;
    }
    core->worker.post([weak = std::weak_ptr<Core>(core)] {
        if (auto strong = weak.lock()) strong->settle();
    });
}

void DisplayKeepAlive::release() {
    {
        std::lock_guard guard(core->lock);
        if (core->refCount == 0) return;
        if (--core->refCount > 0) return;
    }
    core->worker.post([weak = std::weak_ptr<Core>(core)] {
        if (auto strong = weak.lock()) strong->settle();
    });
}

int DisplayKeepAlive::holders() const {
    std::lock_guard guard(core->lock);
    return core->refCount;
}

bool DisplayKeepAlive::isHeld() const {
    std::lock_guard guard(core->lock);
    return core->token != nullptr;
}

namespace {
class SharedKeepAwakeHold final : public KeepAwakeHold {
  public:
    void engage() override { DisplayKeepAlive::shared().engage(); }
    void release() override { DisplayKeepAlive::shared().release(); }
};
}  // namespace

KeepAwakeHold& sharedKeepAwakeHold() {
    static SharedKeepAwakeHold instance;
    return instance;
}

}  // namespace velmora
