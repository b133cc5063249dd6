#pragma once
// The C library allocator's policy for the agent.

namespace ondrel::core {

// Keeps the memory of large texts and documents that were freed for the next ones, instead of
// handing it back to the system at once: an analysis builds and frees texts and JSON trees of
// tens of megabytes one after the other, and each page handed back and taken again costs a
// fault (more than ten microseconds each on a virtual machine). Blocks of 32 MiB or more (a
// decoded screenshot) still go back when freed, and so does free memory beyond 128 MiB at the
// top of a heap. The app calls it once at start, before its threads; does nothing outside
// glibc.
void keep_freed_memory_for_reuse();

// Hands the free memory of every heap back to the system now: after a rare burst (a tool that
// printed far more than is kept) that the policy above would otherwise keep. Takes a few
// milliseconds; any thread.
void give_back_free_memory();

}  // namespace ondrel::core
