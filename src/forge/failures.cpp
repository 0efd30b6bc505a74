// How the workshop and portal commands tell a request that failed.
#include "base/exit_status.h"
#include "forge/messages.h"
#include "forge/portal.h"

namespace zelvo::forge {

void telling_failures(const std::function<void()>& command) {
  try {
    command();
    return;
  } catch (const api::RequestFailed& failure) {
    auto& con = console::out();
    switch (failure.kind) {
      case api::RequestFailed::Kind::unreachable:
        con.print(msg::UNREACHABLE, failure.server);
        con.print(msg::UNREACHABLE_WHY, failure.what());
        break;
      case api::RequestFailed::Kind::refused:
        con.print(msg::REFUSED, failure.what());
        break;
      case api::RequestFailed::Kind::failed:
        con.print(msg::REQUEST_FAILED, failure.what());
        break;
    }
  }
  throw ExitStatus{1};
}

}  // namespace zelvo::forge
