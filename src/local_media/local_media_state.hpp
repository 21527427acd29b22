// The running media program job.
// Registered once at start and handed to every command that names it; it
// guards its own data.
#pragma once

namespace quill {

struct LocalMediaState {};

}  // namespace quill
