// Names of received files in log lines and on the status line, directory
// creation, the destination of a delivered file and the move that delivers it.
//
// Thread contract: no state; any thread. moveAndRenameFile and
// make_parent_dirs write log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norrel {

// fname, without its last four characters when id is odd (the FEC file of a
// pair); a name shorter than four characters stays whole.
std::string display_name(std::string_view fname, uint32_t id);

// Text after the last "\" (else the last "/"); "" when that separator ends
// the path, unless the path is that single separator.
std::string base_name(std::string_view path);

// Creates every directory named by the path up to each separator after the
// first (a drive or leading root is stepped over); logs each one created.
void make_parent_dirs(const char* path);

// Delivers source at destination, replacing an older file atomically (rename,
// or across file systems a copy beside the destination that is synced and
// renamed over it). Returns 0, -1 (failed; also when destination is a
// directory) or -2 (source missing).
int moveAndRenameFile(const char* source, const char* destination);

// Destination directory for fdir: absolute directories below RootDir,
// relative ones below HomeDir. Changes every "\" of fdir to "/" in place.
std::string destination_path(char* fdir);

// Checks on names that come from the network.
bool has_control_chars(std::string_view text);
// A ".." component (separators "/" and "\").
bool has_dotdot_component(std::string_view path);
// fdir/fname that must not reach the file system: a ".." component, an
// empty, "." or ".." fname, or an absolute fdir while RootDir is empty.
bool destination_refused(std::string_view fdir, std::string_view fname);

}  // namespace norrel
