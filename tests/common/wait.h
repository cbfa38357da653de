// Waiting on real events in tests: a condition polled until it holds or a
// deadline passes (never a fixed sleep standing in for synchronisation).
#pragma once

#include <chrono>
#include <thread>

namespace vt {

template <typename F> bool eventually(F condition, int timeout_s, int poll_ms = 50)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return condition();
}

}  // namespace vt
