/*
 * Adapts MulticastTransport to the console's MulticastSender port: start, both sends and stop
 * forward to one owned transport. The factory builds a new, independent sender, with its own
 * transport, on every call.
 */
#include "session/MulticastTransportSender.h"

#include "multicast/MulticastTransport.h"

namespace velmora {

namespace {

class MulticastTransportSender final : public MulticastSender {
  public:
    std::optional<std::string> start(std::uint16_t port, const std::string& group) override {
        return transport.startSender(port, group);
    }
    void send(ByteSpan payload) override { transport.send(payload); }
    void sendShared(SharedBytes payload) override { transport.send(std::move(payload)); }
    void stop() override { transport.stop(); }

  private:
    MulticastTransport transport;
};

}  // namespace

MulticastSenderFactory multicastTransportSenderFactory() {
    return [] { return std::make_unique<MulticastTransportSender>(); };
}

}  // namespace velmora
