// The engine's small platform layer (Linux): memory pages, the calling thread's id, dynamic
// libraries, the private directory for kernel files, and running the external compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexang::platform {

// Zero-filled read/write pages, committed lazily; null on failure.
void* pages_alloc(size_t bytes);
void pages_free(void* p, size_t bytes);
// Changes a mapping to read+execute (true on success); instruction-cache sync where needed.
bool pages_make_executable(void* p, size_t bytes);
size_t page_size();

uint64_t current_thread_id();
uint32_t process_id();

// Dynamic libraries: opened with every symbol bound at once and kept local to the library.
void* library_open(const char* path);  // null on failure
void* library_symbol(void* library, const char* name);
void library_close(void* library);
// The text of the calling thread's last library failure ("" when there is none).
const char* library_error();

// This process's private directory for kernel files: a fresh directory (mode 0700) made at the
// first call under $TMPDIR, or /tmp when that is unset, empty, missing, no directory or a
// directory another user could change, and removed with whatever it still holds (and can remove)
// when the process exits. Every call checks it
// again as private_cache_directory() checks the cache (a few system calls): every build starts from
// here, and a directory that was safe may have been changed since. Null when it cannot be made (a
// later call tries again) or no longer passes the check; private_temp_directory_failure() then
// says why.
const char* private_temp_directory();
// Why the calling thread's last private_temp_directory() call gave null ("" when it did not).
const char* private_temp_directory_failure();
// The directory private_temp_directory() makes its directory in: the real path of $TMPDIR when
// every directory from the root down to it is owned by this user or root and writable by neither
// group nor others unless sticky, else that of /tmp (also when $TMPDIR does not exist or names no
// directory); without a trailing slash.
const char* temp_base_directory();
// Creates the file (it must not exist; a symbolic link is not followed; mode 0600) and writes the
// bytes. False when it cannot be created or a write falls short (the file then stays).
bool write_new_file(const char* path, const void* bytes, size_t n);
void remove_file(const char* path);
// Removes the directory and whatever it holds, directories within it included at any depth; a
// symbolic link in it is removed, never followed. Linear in the tree: each entry is tried once,
// and what cannot be removed is left.
void remove_directory(const char* path);
// The same with the rest of what the descriptor reads as the bytes.
bool copy_to_new_file(int from_fd, const char* path);

// The user's cache directory for files that outlive the process: "vexang" under $XDG_CACHE_HOME
// when that is an absolute path, else under $HOME/.cache (made with mode 0700 when missing), read
// at the first call and named by its real path (no symbolic link). The directory is made with mode
// 0700 when missing and its parent passes the check below. Every call checks it again, a few
// system calls: each directory above it must be owned by this user or root and writable by neither
// group nor others unless it is sticky, and the directory itself a real directory of this user
// with no access for group or others; null when that fails, so that a directory no other user can
// change is all a caller ever gets.
const char* private_cache_directory();
// Opens an existing file for reading only if it is a regular file (a symbolic link is not
// followed) owned by this user, with one link and writable by no one else: its descriptor, or -1.
int open_private_file(const char* path);
// Reads the whole file behind the descriptor into out (false on a read error).
bool read_fd(int fd, std::string* out);

// Every program below is a run of the external compiler (or a command standing in for it), and
// gets this process's environment with TMPDIR naming the private directory for kernel files: the
// compiler's own intermediate files (assembly, objects, linker inputs) are then made and read back
// where no other user can reach them. A program is not started when that directory cannot be had.

// Runs the command line with /bin/sh -c and waits for it: its exit status, 128 + the signal that
// ended it, or -1 when it could not be started.
int run_shell_command(const char* command);
// Runs argv[0] (searched on PATH) with the null-terminated argument vector, no shell involved, and
// waits for it: its exit status, 128 + the signal that ended it, or 127 when it could not be run.
int run_program(const char* const* argv);
// Starts argv[0] like run_program without waiting: its process id, or -1 when it could not be run.
long start_program(const char* const* argv);
// Waits for a program start_program started: the status as run_program gives it.
int wait_program(long pid);
// Runs the program like run_program with its standard output collected into out.
int run_program_output(const char* const* argv, std::string* out);

// The file a program name runs: the name itself when it holds a slash, else the first executable
// of that name on PATH (/usr/local/bin:/usr/bin:/bin when PATH is unset or empty); empty when
// there is none.
std::string program_path(const char* name);
// Starts argv[0] (searched on PATH as program_path does) like start_program, bounded: in a process group of its own
// (so that stop_program_group reaches the programs it starts in turn), without core files, its
// address space and that of every program it starts limited to address_space bytes (0: no limit
// beyond the process's own), its standard error into err_fd when that is not -1, its TMPDIR
// temp_dir (a directory the caller made inside the private directory; null: the private directory
// itself). The process id, or -1 when it could not be run.
long start_bounded_program(const char* const* argv, uint64_t address_space, int err_fd,
                           const char* temp_dir = nullptr);
// Whether a program start_program or start_bounded_program started has ended, without waiting;
// when it has, *status is what wait_program would give.
bool program_ended(long pid, int* status);
// Kills a program start_bounded_program started and everything in its process group, and waits
// for it, and (for at most a second) until nothing of its group is left, so that no file appears
// in its temporary directory afterwards.
void stop_program_group(long pid);

}  // namespace vexang::platform
