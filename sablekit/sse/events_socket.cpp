/*
 * Adapts a shared events connection to the Socket interface. Publish copies the message into
 * RawJSON, so the connection sends the text as given, and returns the connection's result.
 */
#include "sablekit/sse/events_socket.h"

#include <string>
#include <utility>

namespace sablekit::sse {

namespace {

class EventsConnSocket final : public Socket {
 public:
  explicit EventsConnSocket(std::shared_ptr<events::Conn> conn) : conn_(std::move(conn)) {}

  base::Result<int> Publish(const base::Context& ctx, const std::string& topic, std::string_view message) override {
    return conn_->Publish(ctx, topic, events::RawJSON{std::string(message)});
  }

 private:
  const std::shared_ptr<events::Conn> conn_;
};

}  // namespace

std::shared_ptr<Socket> EventsSocket(std::shared_ptr<events::Conn> conn) {
  return std::make_shared<EventsConnSocket>(std::move(conn));
}

}  // namespace sablekit::sse
