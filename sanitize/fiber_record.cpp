// Sanitizer builds switch fibers through ucontext, whose switches report every stack change to
// AddressSanitizer. The installed context library is built for the assembly switch only, so the
// one out-of-line piece of the ucontext variant, the per-thread record of the running context,
// is defined here. Linked into sanitizer builds only.

#include <boost/context/fiber.hpp>

#if !defined(BOOST_USE_UCONTEXT)
#error "fiber_record.cpp belongs to builds that define BOOST_USE_UCONTEXT"
#endif

namespace boost::context::detail {

// Every thread starts in its own main context; the record of the running context follows each
// switch. Both live as long as the thread.
fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local fiber_activation_record mainContext;
    thread_local fiber_activation_record* running = &mainContext;
    return running;
}

}  // namespace boost::context::detail
