#pragma once
// The C library allocator's policy for the agent.

namespace ondrel::core {

// Keeps the memory of large texts and documents that were freed for the next ones, instead of
// handing it back to the system at once: an analysis builds and frees texts and JSON trees of
// tens of megabytes one after the other, and each page handed back and taken again costs a
// fault (more than ten microseconds each on a virtual machine). Blocks of 32 MiB or more (a
// decoded screenshot) still go back when freed, and so does free memory beyond 128 MiB at the
// top of a heap. The app calls it once at start, before its threads, and the job store when
// work starts (nothing to do unless give_back_idle_memory came between); does nothing outside
// glibc.
void keep_freed_memory_for_reuse();

// Hands the free memory of every heap back to the system now: after a rare burst (a tool that
// printed far more than is kept) that the policy above would otherwise keep. Takes a few
// milliseconds; any thread. The free top of a heap that a CPU pool thread took stays.
void give_back_free_memory();

// For an agent that has become idle: hands back the free memory of every heap, the free tops of
// the CPU pool threads' heaps included, and from then on each heap's free top as it is freed,
// until keep_freed_memory_for_reuse is called again. Returns at once; the work runs on the CPU
// pool, once on each of its threads.
void give_back_idle_memory();

}  // namespace ondrel::core
