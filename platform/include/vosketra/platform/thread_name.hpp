// Names for the calling thread: the full name for our own logs, a short form for the kernel,
// whose thread names hold at most 15 bytes. Each thread names only itself; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vosketra::platform {

// The longest thread name the kernel keeps, in bytes.
inline constexpr std::size_t kKernelThreadNameBytes = 15;

// `name` as the kernel shows it: unchanged when it fits, else its head and tail joined by
// "~" (both cut on UTF-8 boundaries), so "vosket-heartbeat-monitor" stays recognisable.
std::string kernel_thread_name(std::string_view name);

// Names the calling thread: the kernel gets kernel_thread_name(name), current_thread_name()
// keeps the full text. Never fails; a refusal of the kernel only loses the short form.
void set_current_thread_name(std::string_view name);

// The full name given to this thread by set_current_thread_name, or "" when never named.
const std::string& current_thread_name();

}  // namespace vosketra::platform
