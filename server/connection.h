#pragma once
// The connection loop: reads request heads, answers malformed ones itself, dispatches good
// ones through the route table, finishes each response, then keeps the connection for the next
// request or closes it as decideFate (server/head_plan.h) says, reading the body where that asks
// for it. One Connection per accepted socket, run on that socket's task; it shares only the route
// table (read-only) and the log.

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "server/body.h"
#include "server/head.h"
#include "server/io.h"
#include "server/response.h"
#include "server/router.h"

namespace server {

/// Most bytes read from the socket while one request head is read, counting bytes the read
/// buffer takes in beyond the head.
inline constexpr size_t kHeadBudget = 1048576 + 4096;
/// Wait before closing a connection whose request was too large.
inline constexpr int kLingerMs = 500;

/// The peer address as text: dotted IPv4 (also for IPv4-mapped IPv6) or bracketed IPv6, then
/// ":" and the port.
std::string formatAddress(const sockaddr_storage& addr);

/// What a connection parked between requests keeps: all the next request needs to be served as
/// if the connection had never stopped.
struct IdleState {
    bool answered = false;     ///< a request was answered: 4 bytes must arrive before a head is read
    bool lastWasPost = false;  ///< the previous request's method was POST
};

class Connection {
  public:
    enum class Outcome : uint8_t {
        Close,  ///< the caller closes the socket
        Idle,   ///< parked between requests: nothing is buffered; idleState() says how to go on
    };

    /// `t` and `router` must outlive the connection. `peer` is the address accept reported;
    /// `resume` is what an earlier Connection on the same socket handed back when it parked.
    Connection(Transport& t, const Router& router, const sockaddr_storage& peer, IdleState resume = {});

    /// Serves requests until the connection is to be closed or the transport parks it.
    Outcome serve();
    /// After serve() returned Idle: the state a later Connection on this socket resumes with.
    IdleState idleState() const { return {true, lastWasPost_}; }

  private:
    bool awaitNextRequest();
    bool readHead(HeadResult& result);
    void earlyReply(HeadResult result);
    Fate handleRequest();
    Fate settle(bool handlerFailed);
    AfterReply afterReply(bool handlerFailed) const;
    void dispatch();
    bool call(Handler h);
    void redirect(std::string_view cleaned);
    void notFound();
    void options();
    /// Flushes the reply and shuts down the sending side (once: a later call only waits), so the
    /// peer sees the end of the reply and EOF; with `wait`, then waits kLingerMs before the
    /// caller closes, so that closing does not reset the connection under a reply the peer is
    /// still reading.
    void closeSending(bool wait);

    Transport& t_;
    const Router& router_;
    sockaddr_storage peer_;
    ReadBuffer rb_;
    HeadParser parser_;
    Request req_;
    RequestBody body_;
    bool lastWasPost_ = false;
    bool answered_ = false;  ///< resumed after a parked wait for the next request
    bool sendingClosed_ = false;
    std::string scratch_;   ///< the cleaned path
    std::string location_;  ///< the redirect's Location value
    std::string text_;      ///< the redirect's body
    WriteBuffer wb_;
    Response resp_;
};

}  // namespace server
