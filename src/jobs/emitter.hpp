#pragma once
// Pushes named events to the page. The job engine owns this interface; the
// window's web view and the test host each provide one; callable from any
// thread.
#include <string>
#include <string_view>

namespace clipwren::jobs::events {

class Emitter {
public:
    virtual ~Emitter() = default;
    // `payload_json` is the event's JSON object as text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace clipwren::jobs::events
