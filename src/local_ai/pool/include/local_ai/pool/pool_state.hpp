// The multi-computer pool: coordinator child, proxies, lending.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct PoolState {};

}  // namespace quill
