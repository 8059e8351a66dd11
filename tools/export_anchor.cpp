// The shared library's exports live in the back end's own sources; this
// translation unit only gives the library target a source of its own.
extern "C" int krgstore_anchor_unused_;
