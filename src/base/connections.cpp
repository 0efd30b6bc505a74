#include "base/connections.h"

namespace zelvo {

ConnectionList::Listing::Listing(ConnectionList& list, boost::asio::ip::tcp::socket& socket)
    : list_(list), place_(list.items_.insert(list.items_.end(), {&socket, true, this})) {}

ConnectionList::Listing::~Listing() {
  if (listed_) list_.items_.erase(place_);
}

void ConnectionList::Listing::set_idle(bool idle) {
  if (listed_) place_->idle = idle;
}

bool ConnectionList::close_oldest_idle() {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (!it->idle) continue;
    boost::system::error_code ignored;
    it->socket->close(ignored);
    it->listing->listed_ = false;
    items_.erase(it);
    return true;
  }
  return false;
}

void ConnectionList::close_all() {
  boost::system::error_code ignored;
  for (Item& item : items_) item.socket->close(ignored);
}

}  // namespace zelvo
