// The connections a server holds, in the order they were listed, so that one waiting on
// its client can be closed to make room for a new one.
#pragma once

#include <cstddef>
#include <list>

#include <boost/asio/ip/tcp.hpp>

namespace zelvo {

class ConnectionList {
  struct Item;

 public:
  // A connection's place in the list, held by the coroutine that serves it: listed as idle
  // when made, taken off when destroyed. Closing the connection ends its pending read, and
  // with it the coroutine.
  class Listing {
   public:
    Listing(ConnectionList& list, boost::asio::ip::tcp::socket& socket);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // Idle while it waits on its client; only idle connections are closed to make room.
    void set_idle(bool idle);
    // False once the connection has been closed to make room.
    bool listed() const { return listed_; }

   private:
    friend class ConnectionList;
    ConnectionList& list_;
    std::list<Item>::iterator place_;
    bool listed_ = true;
  };

  size_t size() const { return items_.size(); }
  // Closes the idle connection listed first and takes it off the list; false when none is.
  bool close_oldest_idle();
  // Closes every listed connection; each stays listed until its coroutine ends.
  void close_all();

 private:
  struct Item {
    boost::asio::ip::tcp::socket* socket;
    bool idle;
    Listing* listing;
  };
  std::list<Item> items_;
};

}  // namespace zelvo
