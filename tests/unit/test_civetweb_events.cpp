// The engine's tests (test_civetweb.cpp) with every server they start on
// the event-driven server (civetweb_events.h): the same behaviour, limits
// and refusals on the wire.
#define VN_TEST_EVENT_LOOP 1
#include "test_civetweb.cpp"
