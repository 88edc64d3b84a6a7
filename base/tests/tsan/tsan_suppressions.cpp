// Linked into every test program of a ThreadSanitizer build (in a folder of its own, so
// that no program globbing its folder takes it in twice): the reports
// it must not make.
//
// Boost.Asio counts the references of its shared objects (a type-erased executor's
// target, a strand) with a release decrement followed, on the last one, by a separate
// acquire fence before the delete. That is sound, but g++'s ThreadSanitizer does not
// model a separate fence (the build's -Wno-tsan silences its warning that says so),
// so it sees the delete as unordered with another thread's earlier decrement and
// reports a race on the count. It matches only reports one of whose accesses is that
// decrement.

extern "C" const char* __tsan_default_suppressions() { return "race:boost::asio::detail::ref_count_down\n"; }
