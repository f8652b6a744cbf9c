// Built outside the project against the installed library: the headers stand alone and
// the library links and works. Exits 0 when everything it tries gives what it should.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <plexa/client.h>
#include <plexa/node_state.h>

int main() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "outside: %s\n", what);
    failures += !ok;
  };
  auto link = plexa::setLink(2, 5, 0.5, 0);
  check(link.ok(), "setLink");
  std::vector<uint8_t> bytes = plexa::encodeCommand(link.value());
  check(bytes.size() == 22 && bytes[1] == AM_SETLINKPROBCOMMAND && bytes[18] == 0x88, "encodeCommand");
  auto back = plexa::decodeCommand(bytes.data(), bytes.size());
  check(back.ok() && std::get<SetLinkProbCommand>(back->payload).scaledProb == 5000, "decodeCommand");
  check(plexa::timeText(5000001) == "0:0:1.25000025", "timeText");

  // A port that nobody listens on: taken, then given back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  plexa::ConnectOptions options;
  options.endpoint.eventPort = ntohs(addr.sin_port);
  options.wait = std::chrono::milliseconds(100);
  auto events = plexa::EventConnection::connect(options);
  check(!events.ok() && events.error().code == plexa::Errc::refused, "connect refused");
  if (failures == 0) std::printf("outside: %s\n", events.error().text.c_str());
  // The node-state reader: one message read as the simulator means it.
  plexa::NodeStates nodes;
  plexa::Event start{GuiMsg{AM_DEBUGMSGEVENT, 3, 100, 512}, plexa::DebugText{"LEDS: initialized.\n"}};
  check((nodes.apply(start) & plexa::CHANGED_STARTED) != 0 && nodes[3].counter == 0 && nodes.nodeCount() == 4,
        "NodeStates");
  check(std::string(plexa::eventTypeName(AM_UARTMSGSENTEVENT)) == "uart", "eventTypeName");
  return failures == 0 ? 0 : 1;
}
