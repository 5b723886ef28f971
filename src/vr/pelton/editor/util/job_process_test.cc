#include "vr/pelton/editor/util/job_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <vector>
#include <map>
#include <string>
#include <thread>

#include "absl/base/config.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/editor/util/dioptra_transcoder.h"
#include "vr/pelton/editor/util/job_process_internal.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

using ::testing::HasSubstr;
using job_ipc::MessageType;
using Clock = std::chrono::steady_clock;

std::string BuiltJobProcess() {
  const char* dir = std::getenv("LATHE_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + job_ipc::kProgramFileName;
}

// Points the engine at `path` for the job process while it lives.
struct JobProcessPath {
  explicit JobProcessPath(const std::string& path) { SetJobProcessPathForTesting(path); }
  ~JobProcessPath() { SetJobProcessPathForTesting(""); }
};

// /proc/<pid> is gone or names a zombie: the process has ended.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (all.empty()) return true;
  const size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Ended(pid);
}

// In a forked engine, starts a job process with `start` (its pid, or -1),
// then ends that engine as a crash would (no destructor, no word to the
// process): the job process must end with it.
void ExpectTheProcessEndsWithTheEngine(const std::function<pid_t()>& start) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t engine = fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    close(pipe_fds[0]);
    const pid_t pid = start();
    if (write(pipe_fds[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(2);
    raise(SIGKILL);
    _exit(1);
  }
  close(pipe_fds[1]);
  pid_t job = -1;
  ASSERT_EQ(read(pipe_fds[0], &job, sizeof(job)), static_cast<ssize_t>(sizeof(job)));
  close(pipe_fds[0]);
  int status;
  ASSERT_EQ(waitpid(engine, &status, 0), engine);
  ASSERT_GT(job, 0);
  EXPECT_TRUE(EndsWithin(job, std::chrono::seconds(10)));
}

// A started process, or why it did not start.
util::StatusOr<std::unique_ptr<JobProcess>> Started(const std::string& request) {
  auto process = std::make_unique<JobProcess>();
  util::Status status = process->Start(request);
  if (!status.ok()) return status;
  return process;
}

class JobProcessTest : public test::ClipsFixture {
 protected:
  static AddTranscodeJobRequest Request(const std::string& in, const std::string& out,
                                        int width = 64, int height = 32) {
    AddTranscodeJobRequest request;
    request.add_input_video_paths(in);
    request.set_output_video_path(out);
    FrameProcessorOptions* processor = request.mutable_frame_processor_options();
    processor->set_processor_type(FrameProcessorOptions::TYPE_SCALE);
    processor->mutable_scale_frame_processor_options()->set_output_width(width);
    processor->mutable_scale_frame_processor_options()->set_output_height(height);
    request.mutable_encoder_options()->set_video_encoder_codec(VIDEO_CODEC_ID_H264);
    return request;
  }
  static std::string Clip() {
    return Ffmpeg("clip.mp4", "-f lavfi -i testsrc=duration=0.4:size=128x64:rate=25 -c:v libx264");
  }
  // 150 frames at 640x640: a job that runs for a while.
  static std::string LongClip() {
    const std::string path = Path("long.mp4");
    if (access(path.c_str(), R_OK) == 0) return path;
    return Ffmpeg("long.mp4",
                  "-f lavfi -i testsrc2=duration=5:size=640x640:rate=30 -c:v libx264 "
                  "-preset ultrafast");
  }
  static constexpr int kLongClipFrames = 150;
  static std::unique_ptr<JobProcess> StartLongJob(const std::string& out) {
    auto process = Started(Request(LongClip(), out, 640, 640).SerializeAsString());
    EXPECT_TRUE(process.ok()) << process.status();
    return process.ok() ? std::move(process).value() : nullptr;
  }
};

// The job's end, success or failure with its own space and text, reaches the
// engine as the job process saw it.
TEST_F(JobProcessTest, TheJobRunsThereAndItsEndComesBack) {
  JobProcessPath built(BuiltJobProcess());
  const std::string in = Clip();
  const std::string out = Path("there.mp4");
  auto job = MakeTranscodeJob(Request(in, out));
  ASSERT_TRUE(job.ok()) << job.status();
  util::Status status = job.value()->Process().status();
  ASSERT_TRUE(status.ok()) << status;
  // The process's reports reached the engine.
  EXPECT_GT(job.value()->GetProgress(), 0.5);
  auto stream = test::Probe(out, "-select_streams v:0", "stream=width,height,nb_frames");
  EXPECT_EQ(stream["width"], "64");
  EXPECT_EQ(stream["height"], "32");
  EXPECT_EQ(stream["nb_frames"], "10");

  auto failing = MakeTranscodeJob(Request(Path("missing.mp4"), Path("never.mp4")));
  ASSERT_TRUE(failing.ok());
  status = failing.value()->Process().status();
  EXPECT_EQ(status.error_space(), PeltonErrorSpace::Get());
  EXPECT_EQ(status.code(), PeltonError::FILE_READ_ERROR);
  EXPECT_EQ(status.message(), "Unable to open file: " + Path("missing.mp4") +
                                  ": No such file or directory");
}

// Without a job process that can serve, the engine converts in its own
// process, into the same frames.
TEST_F(JobProcessTest, WhereTheJobProcessCannotServeTheJobRunsHere) {
  const std::string in = Clip();
  const std::string garbage = Path("garbage");
  std::ofstream(garbage) << "neither ELF nor script\n";
  chmod(garbage.c_str(), 0755);
  const std::string refuses = Path("refuses");
  std::ofstream(refuses) << "#!/bin/sh\nexit 0\n";
  chmod(refuses.c_str(), 0755);
  for (const std::string& program : {Path("absent"), garbage, refuses}) {
    SCOPED_TRACE(program);
    JobProcessPath path(program);
    const std::string out = Path("here.mp4");
    auto job = MakeTranscodeJob(Request(in, out));
    ASSERT_TRUE(job.ok());
    util::Status status = job.value()->Process().status();
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(test::Probe(out, "-select_streams v:0", "stream=nb_frames")["nb_frames"], "10");
  }
}

// When the process cannot serve, the error says so and says why, as an
// unavailable status (the job then runs in the engine's process).
TEST_F(JobProcessTest, AProcessThatCannotServeIsUnavailable) {
  const std::string garbage = Path("not_a_program");
  std::ofstream(garbage) << "neither ELF nor script\n";
  ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"/nonexistent/dioptra_lathe_job", "cannot be run: No such file or directory"},
      {garbage, "Failed to start the conversion process"},
      // Starts, and ends before it answers.
      {"/bin/true", "could not serve: The conversion process (dioptra_lathe_job, pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    JobProcessPath path(c.path);
    auto process = Started(Request(Clip(), Path("never.mp4")).SerializeAsString());
    EXPECT_TRUE(util::IsUnavailable(process.status())) << process.status();
    EXPECT_THAT(process.status().message(), HasSubstr(c.message));
  }
}

// The process holds its socket, standard input and output (/dev/null) and
// the host's standard error, also when the host marked that close-on-exec
// (Node does), and nothing else of the engine's or the host's: not a
// descriptor the host left inheritable. It leads a process group of its own,
// so that signals a terminal sends to the host's group (Ctrl-C) do not reach
// it. Its allocator is told to use huge pages.
TEST_F(JobProcessTest, TheProcessInheritsOnlyItsOwnAndStandsInItsOwnGroup) {
  JobProcessPath built(BuiltJobProcess());
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);  // no O_CLOEXEC, as a careless host might
  const int stderr_flags = fcntl(2, F_GETFD);
  ASSERT_NE(stderr_flags, -1);
  ASSERT_EQ(fcntl(2, F_SETFD, stderr_flags | FD_CLOEXEC), 0);
  std::unique_ptr<JobProcess> process = StartLongJob(Path("fds.mp4"));
  fcntl(2, F_SETFD, stderr_flags);
  ASSERT_NE(process, nullptr);
  auto target = [](const std::string& link) {
    char buffer[256] = {0};
    return readlink(link.c_str(), buffer, sizeof(buffer) - 1) > 0 ? std::string(buffer)
                                                                  : std::string();
  };
  // Descriptor -> what it is open on. The conversion opens its input and
  // output files as it goes.
  std::map<std::string, std::string> fds;
  const std::string proc = "/proc/" + std::to_string(process->pid());
  DIR* listing = opendir((proc + "/fd").c_str());
  ASSERT_NE(listing, nullptr);
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') fds[entry->d_name] = target(proc + "/fd/" + entry->d_name);
  }
  closedir(listing);
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"], "/dev/null");
  EXPECT_EQ(fds["2"], target("/proc/self/fd/2"));
  EXPECT_EQ(fds["3"].rfind("socket:", 0), 0u) << fds["3"];
  const std::string leaked = target("/proc/self/fd/" + std::to_string(leaky[0]));
  ASSERT_FALSE(leaked.empty());
  for (const auto& fd : fds) EXPECT_NE(fd.second, leaked) << fd.first;
  EXPECT_EQ(getpgid(process->pid()), process->pid());
  EXPECT_NE(getpgid(process->pid()), getpgrp());
  std::ifstream environ_file(proc + "/environ");
  std::string variables((std::istreambuf_iterator<char>(environ_file)),
                        std::istreambuf_iterator<char>());
  // (The loader rewrites the variable as it reads it and keeps the first
  // setting in the process's view; JobProcessTunables is checked on its own.)
  EXPECT_NE(variables.find("GLIBC_TUNABLES=glibc.malloc.arena_max=1"), std::string::npos);
  close(leaky[0]);
  close(leaky[1]);
}

// The job process's allocator settings join the host's; one the host made
// itself wins, whatever its value.
TEST(JobProcessTunablesTest, KeepTheHostsOwn) {
  const struct {
    std::string host;
    std::string job;
  } kCases[] = {
      {"", "glibc.malloc.arena_max=1"},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0:glibc.malloc.arena_max=1"},
      {"glibc.malloc.arena_max=4:glibc.malloc.hugetlb=2",
       "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=2"},
      {"glibc.malloc.tcache_count=0",
       "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(JobProcessTunables(c.host), c.job) << c.host;
}

// A call served in this process makes its relative files in its caller's
// folder, under its caller's mask, and leaves this process's own folder and
// mask as they were; a caller whose folder is gone gets nothing made in
// this process's folder instead.
TEST(CallContextTest, AWorkInItsCallersFolderAndMaskLeavesTheProcessAlone) {
  char base_template[] = "/tmp/call-context-XXXXXX";
  ASSERT_NE(mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  const std::string here = base + "/here";
  const std::string caller = base + "/caller";
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(caller.c_str(), 0755), 0);
  std::vector<char> earlier_folder(PATH_MAX);
  ASSERT_NE(getcwd(earlier_folder.data(), earlier_folder.size()), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  const mode_t earlier_mask = umask(022);

  EXPECT_EQ(CallContext::OfThisProcess().folder, here);
  EXPECT_EQ(CallContext::OfThisProcess().umask, 022u);
  // Read without being changed, not even for a moment.
  EXPECT_EQ(umask(022), 022u);

  const struct {
    const char* name;
    std::string folder;
    mode_t mask;
    // Where "made" appears, with its mode; empty: nowhere.
    std::string made;
    mode_t mode;
  } kCases[] = {
      {"the caller's folder and mask", caller, 077, caller + "/made", 0600},
      {"another mask", caller, 027, caller + "/made", 0640},
      {"a folder removed since the call", base + "/removed", 077, "", 0},
      {"no folder at the call", "", 077, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string seen_folder = "not run";
    const util::Status status = RunInCallContext(CallContext{c.folder, c.mask}, [&] {
      std::vector<char> folder(PATH_MAX);
      seen_folder = getcwd(folder.data(), folder.size()) != nullptr ? folder.data() : "";
      EXPECT_EQ(CallContext::OfCaller().folder, c.folder);
      const int fd = open("made", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return util::NotFoundError(strerror(errno));
      close(fd);
      return util::OkStatus();
    });
    EXPECT_EQ(status.ok(), !c.made.empty()) << status;
    if (!c.made.empty()) {
      EXPECT_EQ(seen_folder, c.folder);
      struct stat st;
      ASSERT_EQ(stat(c.made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
      unlink(c.made.c_str());
    }
    // This process's own are untouched, and nothing was made in its folder.
    EXPECT_EQ(CallContext::OfThisProcess().folder, here);
    EXPECT_EQ(CallContext::OfThisProcess().umask, 022u);
    EXPECT_NE(access((here + "/made").c_str(), F_OK), 0);
    EXPECT_NE(access("/made", F_OK), 0);
  }
  // An exception from the work reaches the caller.
  EXPECT_THROW(RunInCallContext(CallContext{caller, 022},
                                []() -> util::Status { throw std::runtime_error("boom"); }),
               std::runtime_error);

  umask(earlier_mask);
  ASSERT_EQ(chdir(earlier_folder.data()), 0);
  rmdir(here.c_str());
  rmdir(caller.c_str());
  rmdir(base.c_str());
}

// A call made in a folder runs in that folder when it runs later: moved
// meanwhile, it is found where it is now; removed, a call with relative
// paths fails naming the first of them and the folder, also where a new
// folder of its name took its place; a call whose paths are all absolute
// runs. The work, where it runs in this process, is in the folder itself.
TEST(CallContextTest, ACallRunsInTheFolderItWasMadeInWhateverBecameOfItsName) {
  char base_template[] = "/tmp/call-folder-XXXXXX";
  ASSERT_NE(mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  std::vector<char> earlier_folder(PATH_MAX);
  ASSERT_NE(getcwd(earlier_folder.data(), earlier_folder.size()), nullptr);
  const struct {
    const char* name;
    bool moved;     // else removed
    bool replaced;  // a new folder made at the old path
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    const char* message;  // "" where it runs; "%s": the folder at the call
  } kCases[] = {
      {"moved", true, false, {"in.mp4"}, {"out.mp4"}, ""},
      {"moved, another made at its name", true, true, {"in.mp4"}, {"out.mp4"}, ""},
      {"removed", false, false, {"in.mp4"}, {"out.mp4"},
       "Cannot read in.mp4: the working folder %s no longer exists"},
      {"removed, another made at its name", false, true, {"in.mp4"}, {"out.mp4"},
       "Cannot read in.mp4: the working folder %s no longer exists"},
      {"removed, the input given whole", false, false, {"/dev/null"}, {"out.mp4"},
       "Cannot write out.mp4: the working folder %s no longer exists"},
      {"removed, every path given whole", false, true, {"/dev/null"}, {"/tmp/out.mp4"}, ""},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = base + "/called-" + std::to_string(++n);
    const std::string moved = folder + "-moved";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    const CallContext context = CallContext::OfThisProcess();
    ASSERT_EQ(chdir(earlier_folder.data()), 0);
    ASSERT_EQ(c.moved ? rename(folder.c_str(), moved.c_str()) : rmdir(folder.c_str()), 0);
    if (c.replaced) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    const util::StatusOr<CallContext> now = context.Now(c.inputs, c.outputs);
    if (c.message[0] != '\0') {
      ASSERT_FALSE(now.ok());
      std::string want = c.message;
      want.replace(want.find("%s"), 2, folder);
      EXPECT_EQ(now.status().message(), want);
      EXPECT_EQ(now.status().error_space(), PeltonErrorSpace::Get());
      EXPECT_EQ(now.status().code(), c.message[7] == 'r' ? PeltonError::FILE_READ_ERROR
                                                         : PeltonError::FILE_WRITE_ERROR);
    } else {
      ASSERT_TRUE(now.ok()) << now.status();
      EXPECT_EQ(now->folder, c.moved ? moved : "");
      if (c.moved) {
        std::string seen;
        ASSERT_TRUE(RunInCallContext(*now, [&] {
                      std::vector<char> cwd(PATH_MAX);
                      seen = getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.data() : "";
                      return util::OkStatus();
                    }).ok());
        EXPECT_EQ(seen, moved);
      }
    }
    rmdir(moved.c_str());
    rmdir(folder.c_str());
  }
  rmdir(base.c_str());
}

// Calls made in one folder hold it by one descriptor, however many wait:
// queued, they leave the host's descriptors to the host. A folder renamed,
// then another made at its path: calls made in each go to their own, and
// the new one removed fails its calls while the renamed one still serves
// its calls. The last call gone, nothing stays held.
TEST(CallContextTest, CallsMadeInOneFolderShareOneDescriptorOfIt) {
  char base_template[] = "/tmp/call-shared-XXXXXX";
  ASSERT_NE(mkdtemp(base_template), nullptr);
  const std::string base = base_template;
  const std::string folder = base + "/photos";
  const std::string moved = base + "/photos-moved";
  std::vector<char> earlier_folder(PATH_MAX);
  ASSERT_NE(getcwd(earlier_folder.data(), earlier_folder.size()), nullptr);
  const auto descriptors = [] {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++n;
    if (dir != nullptr) closedir(dir);
    return n;
  };
  const size_t before = descriptors();
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  std::vector<CallContext> queued(2000, CallContext());
  for (CallContext& context : queued) context = CallContext::OfThisProcess();
  ASSERT_NE(queued[0].held, nullptr);
  EXPECT_EQ(queued.back().held, queued[0].held);
  EXPECT_EQ(descriptors(), before + 1);
  EXPECT_EQ(HeldWorkingFoldersForTesting(), 1u);

  ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  const CallContext in_new = CallContext::OfThisProcess();
  ASSERT_NE(in_new.held, nullptr);
  EXPECT_NE(in_new.held, queued[0].held);
  ASSERT_EQ(chdir(earlier_folder.data()), 0);
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  {
    const util::StatusOr<CallContext> old_now = queued.back().Now({"in.jpg"}, {});
    ASSERT_TRUE(old_now.ok()) << old_now.status();
    EXPECT_EQ(old_now->folder, moved);
    const util::StatusOr<CallContext> new_now = in_new.Now({"in.jpg"}, {});
    ASSERT_FALSE(new_now.ok());
    EXPECT_EQ(new_now.status().message(),
              "Cannot read in.jpg: the working folder " + folder + " no longer exists");
  }

  queued.clear();
  // The threads that asked the folders where they are let go of them as
  // they end.
  for (int i = 0; i < 200 && HeldWorkingFoldersForTesting() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(HeldWorkingFoldersForTesting(), 1u);
  EXPECT_EQ(descriptors(), before + 1);
  rmdir(moved.c_str());
  rmdir(base.c_str());
}

// The process killed in the middle of a job fails it with the cause, and
// nothing waits for ever.
TEST_F(JobProcessTest, AKilledProcessFailsTheJobWithTheCause) {
  JobProcessPath built(BuiltJobProcess());
  const struct {
    int signal;
    const char* cause;
  } kCases[] = {
      {SIGKILL, "ended unexpectedly: it was killed by signal 9 (Killed)"},
      {SIGTERM, "ended unexpectedly: it was killed by signal 15 (Terminated)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.signal);
    std::unique_ptr<JobProcess> process = StartLongJob(Path("killed.mp4"));
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(kill(process->pid(), c.signal), 0);
    const util::Status status = process->Wait();
    EXPECT_THAT(status.message(),
                HasSubstr("The conversion process (dioptra_lathe_job, pid " +
                          std::to_string(process->pid()) + ")"));
    EXPECT_THAT(status.message(), HasSubstr(c.cause));
    // Calls after the end go nowhere and wait for nothing.
    process->Pause(true);
    process->Cancel();
  }
}

// The process leaves when its object goes, in the middle of a job, also
// while it is stopped and a message to it waits, and is collected: no
// zombie stays behind.
TEST_F(JobProcessTest, TheProcessLeavesWithItsObject) {
  JobProcessPath built(BuiltJobProcess());
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    pid_t pid;
    {
      std::unique_ptr<JobProcess> process = StartLongJob(Path("left.mp4"));
      ASSERT_NE(process, nullptr);
      pid = process->pid();
      if (stopped) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        for (int i = 0; i < 1000; ++i) process->Pause(i % 2 == 0);
      }
    }
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// An engine process that ends without a word (crash, kill) takes its job
// process with it, though that one is in a group of its own.
TEST_F(JobProcessTest, TheProcessEndsWithTheEngine) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  JobProcessPath built(BuiltJobProcess());
  const std::string request =
      Request(LongClip(), Path("orphan.mp4"), 640, 640).SerializeAsString();
  ExpectTheProcessEndsWithTheEngine([&] {
    auto process = Started(request);
    return process.ok() ? process.value()->pid() : -1;
  });
}

// The job process writes its log to the host's standard error, which may be
// the terminal the host runs in. With the terminal's "tostop" set, a write
// there from outside its foreground group stops the writer, and the job
// process stands in a group of its own: it must write there all the same.
TEST_F(JobProcessTest, ItsLogReachesATerminalThatStopsBackgroundWriters) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  JobProcessPath built(BuiltJobProcess());
  const std::string request = Request(Clip(), Path("terminal.mp4")).SerializeAsString();
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string side = ptsname(terminal);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // A host started from a terminal: it leads the terminal's foreground
    // group, its standard error is the terminal.
    setsid();
    const int tty = open(side.c_str(), O_RDWR);
    termios settings;
    if (tty < 0 || tcgetattr(tty, &settings) != 0) _exit(2);
    settings.c_lflag |= TOSTOP;
    if (tcsetattr(tty, TCSANOW, &settings) != 0 || dup2(tty, 2) != 2) _exit(2);
    // The job process logs as this process does: every line.
    FLAGS_minloglevel = 0;
    auto process = Started(request);
    const int result = !process.ok() ? 3 : process.value()->Wait().ok() ? 0 : 4;
    if (write(pipe_fds[1], &result, sizeof(result)) != sizeof(result)) _exit(2);
    _exit(0);
  }
  close(pipe_fds[1]);
  // Reads what the terminal shows, so that a write never waits for room,
  // until the host reports the job's end.
  std::string shown;
  int result = -1;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (result == -1 && Clock::now() < until) {
    pollfd fds[2] = {{terminal, POLLIN, 0}, {pipe_fds[0], POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    char buffer[4096];
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(terminal, buffer, sizeof(buffer));
      if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      if (read(pipe_fds[0], &result, sizeof(result)) != sizeof(result)) result = -2;
    }
  }
  if (result == -1) kill(host, SIGKILL);
  int status;
  waitpid(host, &status, 0);
  close(pipe_fds[0]);
  close(terminal);
  EXPECT_EQ(result, 0) << "the job did not end well within a minute";
  EXPECT_THAT(shown, HasSubstr("Encoder stats> Frames encoded: 10"));
}

// A stopped job process (a signal, a debugger, a frozen cgroup) reads
// nothing; the socket fills after some hundred messages. Pause, resume and
// cancel still return at once, and once the process runs again it gets the
// latest of them: the job completes, stays paused until resumed, or ends
// cancelled.
TEST_F(JobProcessTest, AStoppedProcessHoldsNoCallerBackAndGetsTheLatestState) {
  JobProcessPath built(BuiltJobProcess());
  enum class Last { kResume, kPause, kCancel };
  const struct {
    const char* name;
    Last last;
  } kCases[] = {{"ends resumed", Last::kResume},
                {"ends paused", Last::kPause},
                {"ends cancelled", Last::kCancel}};
  constexpr int kCalls = 2000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("stopped.mp4");
    std::unique_ptr<JobProcess> process = StartLongJob(out);
    ASSERT_NE(process, nullptr);
    // Held between two frames, so that it cannot end before the stop.
    process->Pause(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(process->pid(), SIGSTOP), 0);
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = Clock::now();
      // Resume first, pause last: an even count ends paused.
      process->Pause(i % 2 == 1);
      slowest = std::max(slowest, Clock::now() - start);
    }
    if (c.last == Last::kResume) process->Pause(false);
    if (c.last == Last::kCancel) {
      const auto start = Clock::now();
      process->Cancel();
      process->Pause(false);
      slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 250);
    ASSERT_EQ(kill(process->pid(), SIGCONT), 0);
    if (c.last == Last::kPause) {
      // The messages the socket held come first, each resume letting a
      // frame through (slowly on a busy machine); then the job holds. A job
      // that missed the last pause runs on to its end.
      double held = process->progress();
      auto still_since = Clock::now();
      const auto until = still_since + std::chrono::seconds(60);
      while (Clock::now() - still_since < std::chrono::seconds(1) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double now = process->progress();
        if (now != held) {
          held = now;
          still_since = Clock::now();
        }
      }
      EXPECT_GE(Clock::now() - still_since, std::chrono::seconds(1)) << "the job stayed paused";
      EXPECT_LT(held, 1.0);
      process->Pause(false);
    }
    const util::Status status = process->Wait();
    if (c.last == Last::kCancel) {
      EXPECT_TRUE(util::IsCancelled(status)) << status;
    } else {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(test::CountFrames(out), kLongClipFrames);
    }
  }
}

// A cancel ends the job whatever its process does: one silent for a few
// seconds after the cancel (stopped here; held by a share that stopped
// answering in cancel_storage.test.js) is killed, the job ends cancelled,
// and the process is collected.
TEST_F(JobProcessTest, ACancelEndsAProcessThatHangs) {
  JobProcessPath built(BuiltJobProcess());
  auto started = Started(Request(LongClip(), Path("hung.mp4"), 640, 640).SerializeAsString());
  ASSERT_TRUE(started.ok()) << started.status();
  std::unique_ptr<JobProcess> process = std::move(started).value();
  const pid_t pid = process->pid();
  // Held between two frames, so that it cannot end before the stop; the
  // resume then waits unread.
  process->Pause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  process->Pause(false);
  const auto start = Clock::now();
  process->Cancel();
  const util::Status status = process->Wait();
  EXPECT_TRUE(util::IsCancelled(status)) << status;
  process.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A job program of the test's own, in Python, that speaks the wire: it
// reads the request (its body in `request`), answers, and runs `main`, in
// which receive() answers the next message's type, send(type, body) sends
// one, string(text) is a string's wire form, and kinds are named as
// MessageType names them without the "k".
std::string WireProgram(const std::string& path, const std::string& main) {
  auto type = [](MessageType t) { return std::to_string(static_cast<uint32_t>(t)); };
  std::ofstream(path) << "#!/usr/bin/python3\n"
                         "import ctypes, os, re, socket, struct, sys, time\n"
                         "s = socket.socket(fileno=3)\n"
                         "def read_exact(n):\n"
                         "    data = b''\n"
                         "    while len(data) < n:\n"
                         "        chunk = s.recv(n - len(data))\n"
                         "        if not chunk: sys.exit(0)\n"
                         "        data += chunk\n"
                         "    return data\n"
                         "def receive_body():\n"
                         "    kind, _, length = struct.unpack('=IIQ', read_exact(16))\n"
                         "    return kind, read_exact(length) if length else b''\n"
                         "def receive():\n"
                         "    return receive_body()[0]\n"
                         "def send(kind, body=b''):\n"
                         "    s.sendall(struct.pack('=IIQ', kind, 0, len(body)) + body)\n"
                         "def string(text):\n"
                         "    return struct.pack('=I', len(text)) + text.encode()\n"
                         "Opened, JobDone, CancelJob, UsedProcessorTime, OutputPlaced, OutputWritten = "
                      << type(MessageType::kOpened) << ", " << type(MessageType::kJobDone) << ", "
                      << type(MessageType::kCancelJob) << ", "
                      << type(MessageType::kUsedProcessorTime) << ", "
                      << type(MessageType::kOutputPlaced) << ", "
                      << type(MessageType::kOutputWritten)
                      << "\n"
                         "request = receive_body()[1]\n"
                         "send(Opened, struct.pack('=I', "
                      << job_ipc::kProtocolVersion << "))\n"
                      << main;
  chmod(path.c_str(), 0755);
  return path;
}

// After a cancel, a process that keeps saying it used processor time is not
// killed for being slow, up to the cancel's limit: then it is, however much
// it says. One that falls silent is killed a few seconds after its last
// word.
TEST_F(JobProcessTest, ACancelledProcessIsKilledOnceItFallsSilentOrAtTheLimit) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const struct {
    const char* name;
    double work_seconds;
    bool reports_its_end;
    int limit_ms;  // 0: the default, a minute
    int killed_after_ms;  // 0: not killed, it ends of itself
  } kCases[] = {
      {"at work longer than the silence that counts as stuck", 4.5, true, 0, 0},
      {"silent after a while at work", 1.5, false, 0, 4500},
      {"at work beyond the limit", 30, true, 3500, 3500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetCancelLimitForTesting(std::chrono::milliseconds(c.limit_ms));
    JobProcessPath path(WireProgram(
        Path("closing_job"),
        "while receive() != CancelJob: pass\n"
        "until = time.monotonic() + " + std::to_string(c.work_seconds) + "\n"
        "while time.monotonic() < until:\n"
        "    send(UsedProcessorTime)\n"
        "    time.sleep(0.5)\n"
        "if " + std::string(c.reports_its_end ? "True" : "False") + ":\n"
        "    send(JobDone, string('') + struct.pack('=ii', 1, 1) + string('closed') + string(''))\n"
        "    while True: receive()\n"
        "time.sleep(60)\n"));
    auto started = Started(Request(Clip(), Path("closing.mp4")).SerializeAsString());
    ASSERT_TRUE(started.ok()) << started.status();
    std::unique_ptr<JobProcess> process = std::move(started).value();
    const pid_t pid = process->pid();
    const auto start = Clock::now();
    process->Cancel();
    const util::Status status = process->Wait();
    const auto waited = Clock::now() - start;
    process.reset();
    SetCancelLimitForTesting(std::chrono::milliseconds(0));
    EXPECT_TRUE(util::IsCancelled(status)) << status;
    if (c.killed_after_ms == 0) {
      // The program's own end: it was let finish.
      EXPECT_EQ(status.message(), "closed");
      EXPECT_GE(waited, std::chrono::milliseconds(4500));
    } else {
      EXPECT_THAT(status.message(), HasSubstr("pid " + std::to_string(pid) + ") was cancelled"));
      EXPECT_GE(waited, std::chrono::milliseconds(c.killed_after_ms - 500));
      EXPECT_LT(waited, std::chrono::milliseconds(c.killed_after_ms + 3000));
    }
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// A process that dies once its output holds its name has completed its call,
// whatever killed it, also after a cancel came; one that dies before that
// fails it with the cause. The call's response comes back with its status.
TEST_F(JobProcessTest, AProcessThatDiesAfterItsOutputTookItsNameCompletedItsCall) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const struct {
    const char* name;
    job_ipc::CallKind kind;
    const char* main;
    bool cancel;
    bool completed;
    bool placed;
    bool reported_end;
    const char* failure;
  } kCases[] = {
      {"killed after the placement", job_ipc::CallKind::kSplitPhoto,
       "send(OutputPlaced)\nos.kill(os.getpid(), 9)\n", false, true, true, false, ""},
      {"killed after the placement, a cancel meanwhile", job_ipc::CallKind::kTranscode,
       "send(OutputPlaced)\nwhile receive() != CancelJob: pass\nos.kill(os.getpid(), 9)\n", true,
       true, true, false, ""},
      {"exits after the placement", job_ipc::CallKind::kInject,
       "send(OutputPlaced)\nsys.exit(3)\n", false, true, true, false, ""},
      {"killed before it", job_ipc::CallKind::kConvertPhoto, "os.kill(os.getpid(), 9)\n", false,
       false, false, false, "(dioptra_lathe_job, pid PID) ended unexpectedly: it was killed by signal 9"},
      {"reports its end with a response", job_ipc::CallKind::kMergePhoto,
       "send(OutputPlaced)\n"
       "send(JobDone, string('') + struct.pack('=ii', 0, 0) + string('') + string('answer'))\n",
       false, true, true, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JobProcessPath path(WireProgram(Path("placing_job"), c.main));
    JobProcess process;
    ASSERT_TRUE(process.Start(c.kind, "request").ok());
    if (c.cancel) process.Cancel();
    const util::Status status = process.Wait();
    EXPECT_EQ(status.ok(), c.completed) << status;
    EXPECT_EQ(process.OutputPlaced(), c.placed);
    EXPECT_EQ(process.ReportedItsEnd(), c.reported_end);
    if (c.reported_end) EXPECT_EQ(process.response(), "answer");
    if (!c.completed) {
      std::string failure = c.failure;
      failure.replace(failure.find("PID"), 3, std::to_string(process.pid()));
      EXPECT_THAT(status.message(), HasSubstr("The job process " + failure));
    }
  }
}

// A short call's process that reported its call's end, and nothing else
// went wrong, serves the next short call; one killed, cancelled, or that
// sent what it should not, never does. One killed after some of its outputs
// were written says which.
TEST_F(JobProcessTest, AShortCallsProcessServesTheNextOnlyAfterACleanEnd) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // Each request says how its call goes; the program serves calls until the
  // socket ends.
  JobProcessPath path(WireProgram(
      Path("serving_job"),
      "def serve(request):\n"
      "    if b'killed' in request: os.kill(os.getpid(), 9)\n"
      "    if b'written' in request:\n"
      "        send(OutputWritten, string('/out/left.jpg'))\n"
      "        os.kill(os.getpid(), 9)\n"
      "    if b'nonsense' in request: send(99)\n"
      "    send(JobDone, string('') + struct.pack('=ii', 0, 0) + string('') + string(str(os.getpid())))\n"
      "while True:\n"
      "    serve(request)\n"
      "    request = receive_body()[1]\n"
      "    send(Opened, struct.pack('=I', " + std::to_string(job_ipc::kProtocolVersion) + "))\n"));
  const struct {
    const char* request;
    bool cancel;
    bool ok;
    bool reused;
  } kCases[] = {
      {"clean", false, true, true},
      {"killed", false, false, false},
      {"written", false, false, false},
      {"nonsense", false, false, false},
      {"clean, cancelled", true, true, false},
  };
  const auto drain = [] {
    for (;;) {
      std::unique_ptr<JobProcess> idle = JobProcess::TakeStartedAhead();
      if (idle->pid() <= 0) return;
    }
  };
  drain();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    std::unique_ptr<JobProcess> first = JobProcess::TakeStartedAhead();
    ASSERT_TRUE(first->Start(job_ipc::CallKind::kSplitPhoto, "first").ok());
    ASSERT_TRUE(first->Wait().ok());
    const pid_t pid = first->pid();
    EXPECT_EQ(first->response(), std::to_string(pid));
    JobProcess::AfterShortCall(std::move(first));

    std::unique_ptr<JobProcess> second = JobProcess::TakeStartedAhead();
    ASSERT_EQ(second->pid(), pid) << "a clean end leaves the process to serve the next call";
    ASSERT_TRUE(second->Start(job_ipc::CallKind::kInject, c.request).ok());
    if (c.cancel) second->Cancel();
    const util::Status status = second->Wait();
    EXPECT_EQ(status.ok(), c.ok) << status;
    if (c.ok) EXPECT_EQ(second->response(), std::to_string(pid));
    if (std::string(c.request) == "written") {
      EXPECT_THAT(second->OutputsWritten(), ::testing::ElementsAre("/out/left.jpg"));
    } else {
      EXPECT_THAT(second->OutputsWritten(), ::testing::IsEmpty());
    }
    JobProcess::AfterShortCall(std::move(second));

    std::unique_ptr<JobProcess> next = JobProcess::TakeStartedAhead();
    EXPECT_EQ(next->pid() == pid, c.reused);
    if (!c.reused) EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(10)));
    next.reset();
    drain();
  }
}

// A killed job process whose exit the kernel holds back (there: a close on a
// share that does not answer; here: a tracer that does not collect it) holds
// neither the job nor the queue: the job ends cancelled within seconds, and
// nothing takes the output's name though it is free. The process is
// collected once the kernel lets it go.
TEST_F(JobProcessTest, AKilledProcessTheKernelHoldsDoesNotHoldTheJob) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string folder = Path("held");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string clip = Clip();
  const std::string release = Path("release_held");
  // It has a child of its own trace it (which keeps its exit from this
  // process until the child ends, at the latest after 20 s), and says
  // nothing after the cancel.
  JobProcessPath path(WireProgram(
      Path("held_job"),
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.prctl(0x59616d61, ctypes.c_ulong(-1), 0, 0, 0)\n"
      "traced = os.getpid()\n"
      "r, w = os.pipe()\n"
      "if os.fork() == 0:\n"
      "    os.write(w, b'1' if libc.ptrace(0x4206, traced, 0, 0) == 0 else b'0')\n"
      "    until = time.monotonic() + 20\n"
      "    while not os.path.exists('" + release + "') and time.monotonic() < until:\n"
      "        time.sleep(0.05)\n"
      "    os._exit(0)\n"
      "if os.read(r, 1) != b'1':\n"
      "    open('" + folder + "/refused', 'w').write('')\n"
      "    sys.exit(3)\n"
      "open('" + folder + "/pid', 'w').write(str(traced))\n"
      "time.sleep(60)\n"));
  const std::string out = folder + "/out.mp4";
  auto job = MakeTranscodeJob(Request(clip, out));
  ASSERT_TRUE(job.ok()) << job.status();
  std::thread canceller([&] {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (access((folder + "/pid").c_str(), F_OK) != 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(job.value()->Cancel().ok());
  });
  const auto start = Clock::now();
  const util::Status status = job.value()->Process().status();
  const auto took = Clock::now() - start;
  canceller.join();
  if (access((folder + "/refused").c_str(), F_OK) == 0) {
    GTEST_SKIP() << "this machine refuses a process to trace its parent (ptrace)";
  }
  std::ifstream pid_file(folder + "/pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(util::IsCancelled(status)) << status;
  // Silent 3 s after the cancel, killed, its exit not awaited for more than
  // seconds.
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_TRUE(Ended(pid));
  EXPECT_EQ(kill(pid, 0), 0) << "collected before its tracer let it go";
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "a killed writer's job took the output's name";
  job.value().reset();
  std::ofstream(release) << "";
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (kill(pid, 0) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_EQ(kill(pid, 0), -1) << "collected";
}

// A job program that never answers holds a cancel back no longer than a
// hung one does, and the job, cancelled, is not run in the engine's process
// instead.
TEST_F(JobProcessTest, ACancelEndsAStartThatGetsNoAnswer) {
  const std::string silent = Path("silent");
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 60\n";
  ASSERT_EQ(chmod(silent.c_str(), 0755), 0);
  JobProcessPath path(silent);
  const std::string out = Path("unanswered.mp4");
  auto job = MakeTranscodeJob(Request(Clip(), out));
  ASSERT_TRUE(job.ok()) << job.status();
  const auto start = Clock::now();
  std::thread canceller([&job] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(job.value()->Cancel().ok());
  });
  const util::Status status = job.value()->Process().status();
  canceller.join();
  EXPECT_TRUE(util::IsCancelled(status)) << status;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "the job ran here after all";
}


// A process that makes no progress for the bound (no processor time, no
// reads or writes, no word) is ended and its call fails naming that, soon
// after the bound; one that is slow but moves, or paused by the user, is
// never ended for it.
TEST_F(JobProcessTest, AProcessThatMakesNoProgressIsEndedAndItsCallFails) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  constexpr int kLimitMs = 1500;
  enum class Run { kStopped, kIdle, kWritingSlowly, kPaused };
  const struct {
    const char* name;
    Run run;
    const char* cause;  // null: the call completes
  } kCases[] = {
      {"stopped by a signal", Run::kStopped, "it was stopped (by a signal or a debugger)"},
      {"idle without a word", Run::kIdle, "it neither computed, nor read or wrote"},
      {"writing slowly without a word", Run::kWritingSlowly, nullptr},
      {"paused by the user", Run::kPaused, nullptr},
  };
  SetStallLimitForTesting(std::chrono::milliseconds(kLimitMs));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("stalled.mp4");
    const std::string slow = Path("slow.bin");
    unlink(out.c_str());
    unlink(slow.c_str());
    std::unique_ptr<JobProcessPath> program;
    if (c.run == Run::kIdle) {
      program = std::make_unique<JobProcessPath>(WireProgram(Path("idle_job"), "time.sleep(60)\n"));
    } else if (c.run == Run::kWritingSlowly) {
      // 8 KiB every half second for three times the bound: a slow share.
      program = std::make_unique<JobProcessPath>(WireProgram(
          Path("slow_job"),
          "with open('" + slow + "', 'wb', buffering=0) as f:\n"
          "    for _ in range(" + std::to_string(3 * kLimitMs / 500) + "):\n"
          "        f.write(b'x' * 8192)\n"
          "        time.sleep(0.5)\n"
          "send(JobDone, string('') + struct.pack('=ii', 0, 0) + string('') + string('written'))\n"
          "while True: receive()\n"));
    } else {
      program = std::make_unique<JobProcessPath>(BuiltJobProcess());
    }
    auto started = Started(Request(c.run == Run::kIdle || c.run == Run::kWritingSlowly ? Clip()
                                                                                        : LongClip(),
                                   out, 640, 640)
                               .SerializeAsString());
    ASSERT_TRUE(started.ok()) << started.status();
    std::unique_ptr<JobProcess> process = std::move(started).value();
    const pid_t pid = process->pid();
    if (c.run == Run::kStopped) ASSERT_EQ(kill(pid, SIGSTOP), 0);
    if (c.run == Run::kPaused) {
      process->Pause(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * kLimitMs));
      process->Pause(false);
    }
    const auto start = Clock::now();
    const util::Status status = process->Wait();
    const auto waited = Clock::now() - start;
    if (c.cause == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
      if (c.run == Run::kPaused) EXPECT_EQ(test::CountFrames(out), kLongClipFrames);
      if (c.run == Run::kWritingSlowly) {
        EXPECT_EQ(process->response(), "written");
        struct stat st;
        ASSERT_EQ(stat(slow.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 3 * kLimitMs / 500 * 8192);
      }
    } else {
      EXPECT_TRUE(util::IsDeadlineExceeded(status)) << status;
      EXPECT_THAT(status.message(),
                  HasSubstr("(dioptra_lathe_job, pid " + std::to_string(pid) +
                            ") made no progress for 1 s (" + c.cause + "); it was ended"));
      // The bound and a few looks; a loaded machine's slow /proc aside.
      EXPECT_GE(waited, std::chrono::milliseconds(kLimitMs - 200));
      EXPECT_LT(waited, std::chrono::milliseconds(kLimitMs + 8000));
      EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(5)));
      EXPECT_FALSE(process->OutputPlaced());
    }
    process.reset();
  }
  SetStallLimitForTesting(std::chrono::milliseconds(0));
}

// A program that cannot serve is found out by its first failure, once: a
// later call fails at once instead of waiting for it again. One that ends
// before it answers is broken (crashed, or left); one that sleeps without an
// answer beyond the bound is too; one killed by someone else's SIGKILL (the
// kernel's, for memory) or stopped by a signal is not the program's fault:
// that call fails naming the cause, and is not sent into the engine
// (UnavailableError).
TEST_F(JobProcessTest, AProgramThatCannotServeIsFoundOutOnceAndNotWaitedForAgain) {
  constexpr int kSilenceMs = 700;
  const struct {
    const char* name;
    const char* script;
    const char* cause;  // null: the program stays usable
    const char* failure;  // the call's, where it does
  } kCases[] = {
      {"crashes at start", "kill -SEGV $$\n", "before it answered, it was killed by signal 11",
       nullptr},
      {"leaves at start", "exit 7\n", "before it answered, it exited with status 7", nullptr},
      {"sleeps", "exec sleep 60\n", "it did not answer, nor run or wait to run, for 700 ms",
       nullptr},
      {"answers nonsense", "printf 'nonsense, not a message' >&3\nexec sleep 60\n",
       "it answered with a malformed message", nullptr},
      {"killed by another", "kill -KILL $$\n", nullptr, "killed by signal 9"},
      {"stopped by a signal", "kill -STOP $$\nexec sleep 60\n", nullptr,
       "it was stopped (by a signal or a debugger) before it answered"},
  };
  SetAnswerSilenceForTesting(std::chrono::milliseconds(kSilenceMs));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string program = Path("broken_job");
    std::ofstream(program) << "#!/bin/sh\n" << c.script;
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    JobProcessPath path(program);
    const std::string request = Request(Clip(), Path("never.mp4")).SerializeAsString();
    auto first = std::make_unique<JobProcess>();
    const auto start = Clock::now();
    const util::Status status = first->Start(request);
    if (c.cause != nullptr) {
      EXPECT_TRUE(util::IsUnavailable(status)) << status;
    } else {
      EXPECT_FALSE(status.ok());
      EXPECT_FALSE(util::IsUnavailable(status)) << status;
      EXPECT_THAT(status.message(), HasSubstr(c.failure));
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kSilenceMs + 10000));
    const pid_t pid = first->pid();
    const auto ended = Clock::now();
    first.reset();
    // Given up, it is not waited for: a sleeping one is killed at once.
    EXPECT_LT(Clock::now() - ended, std::chrono::seconds(2));
    EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(5)));
    if (c.cause == nullptr) {
      EXPECT_EQ(ProgramUnusable(program), "");
      continue;
    }
    EXPECT_THAT(ProgramUnusable(program), HasSubstr(c.cause));
    // Nothing of it is started again.
    JobProcess second;
    const auto again = Clock::now();
    const util::Status later = second.Start(request);
    EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(500));
    EXPECT_TRUE(util::IsUnavailable(later)) << later;
    EXPECT_THAT(later.message(), HasSubstr(std::string("is unusable: ") + c.cause));
    EXPECT_EQ(second.pid(), -1);
  }
  SetAnswerSilenceForTesting(std::chrono::milliseconds(0));
}

// Once one of its processes has answered a call, the program can serve:
// none of what made a program unusable above (a crash, an exit, sleep or
// nonsense before the answer) is its fault any more, but that one
// process's. The call fails naming the cause, never UnavailableError
// (which would send it, and the user's file, into the engine), nothing is
// marked, and the next call is served by a new process.
TEST_F(JobProcessTest, AProgramThatHasServedIsNeverTakenForUnusable) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  constexpr int kSilenceMs = 700;
  SetAnswerSilenceForTesting(std::chrono::milliseconds(kSilenceMs));
  const std::string wire = WireProgram(
      Path("serving_wire"),
      "send(JobDone, string('') + struct.pack('=ii', 0, 0) + string('') + string('ran'))\n"
      "while True: receive()\n");
  const std::string mode = Path("serving_mode");
  const std::string program = Path("serving_job");
  std::ofstream(program) << "#!/bin/sh\ncase \"$(cat '" << mode << "')\" in\n"
                         << "crash) kill -SEGV $$ ;;\n"
                            "leave) exit 7 ;;\n"
                            "sleep) exec sleep 60 ;;\n"
                            "nonsense) printf 'nonsense, not a message' >&3; exec sleep 60 ;;\n"
                            "esac\n"
                            "exec /usr/bin/python3 '"
                         << wire << "' \"$@\"\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  JobProcessPath path(program);
  const std::string request = Request(Clip(), Path("never.mp4")).SerializeAsString();
  const auto call = [&](const char* as) {
    std::ofstream(mode) << as;
    JobProcess process;
    util::Status status = process.Start(request);
    if (status.ok()) status = process.Wait();
    if (status.ok()) EXPECT_EQ(process.response(), "ran");
    return status;
  };
  ASSERT_TRUE(call("serve").ok());
  const struct {
    const char* mode;
    const char* cause;
  } kCases[] = {
      {"crash", "killed by signal 11"},
      {"leave", "exited with status 7"},
      {"sleep", "it did not answer, nor run or wait to run"},
      {"nonsense", "malformed message"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    const util::Status status = call(c.mode);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(util::IsUnavailable(status)) << status;
    EXPECT_THAT(status.message(), HasSubstr(c.cause));
    EXPECT_EQ(ProgramUnusable(program), "");
    EXPECT_TRUE(call("serve").ok());
  }
  SetAnswerSilenceForTesting(std::chrono::milliseconds(0));
}

// The program is started from its file as first found: deleted, or
// replaced by a copy cut short (an update interrupted), it starts the same,
// an ELF and a script alike (whose interpreter reads it by a descriptor the
// exec keeps open for it).
TEST_F(JobProcessTest, AProgramDeletedOrReplacedOnDiskStartsAsFound) {
  const std::string built = BuiltJobProcess();
  std::ifstream in(built, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 1000u);
  const auto put = [](const std::string& path, const std::string& bytes) {
    const std::string made = path + ".new";
    std::ofstream(made, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(made.c_str(), 0755), 0);
    ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
  };
  const std::string copy = Path("held_job");
  put(copy, whole);
  std::vector<std::pair<std::string, std::string>> programs = {{copy, whole.substr(0, whole.size() / 3)}};
  if (access("/usr/bin/python3", X_OK) == 0) {
    const std::string script = WireProgram(
        Path("held_wire"),
        "send(JobDone, string('') + struct.pack('=ii', 0, 0) + string('') + string('ran'))\n"
        "while True: receive()\n");
    programs.emplace_back(script, "#!/bin/sh\nexit 3\n");
  }
  for (const auto& [program, cut] : programs) {
    SCOPED_TRACE(program);
    JobProcessPath path(program);
    const auto converts = [&](const std::string& out) {
      JobProcess process;
      util::Status status = process.Start(Request(Clip(), out).SerializeAsString());
      if (status.ok()) status = process.Wait();
      return status;
    };
    EXPECT_TRUE(converts(Path("held_first.mp4")).ok());
    ASSERT_EQ(unlink(program.c_str()), 0);
    EXPECT_TRUE(converts(Path("held_deleted.mp4")).ok());
    put(program, cut);
    EXPECT_TRUE(converts(Path("held_replaced.mp4")).ok());
    EXPECT_EQ(ProgramUnusable(program), "");
  }
  EXPECT_EQ(test::Probe(Path("held_replaced.mp4"), "-select_streams v:0", "stream=nb_frames")["nb_frames"],
            "10");
}

// A host out of descriptors as the program is first looked for: the call
// fails with that cause (not sent into the engine), and the program is
// looked for again, and found, once there are descriptors to spare.
TEST_F(JobProcessTest, AHostOutOfDescriptorsLooksForTheProgramAgain) {
  JobProcessPath path(BuiltJobProcess());
  const std::string request = Request(Clip(), Path("spare.mp4")).SerializeAsString();
  rlimit earlier;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &earlier), 0);
  const int free_fd = dup(0);
  ASSERT_GE(free_fd, 0);
  close(free_fd);
  rlimit none = earlier;
  none.rlim_cur = free_fd;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int short_of = JobProgramHeld(BuiltJobProcess());
  util::Status status;
  {
    JobProcess process;
    status = process.Start(request);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &earlier), 0);
  EXPECT_EQ(short_of, EMFILE);
  EXPECT_TRUE(util::IsResourceExhausted(status)) << status;
  EXPECT_EQ(JobProgramHeld(BuiltJobProcess()), 0);
  JobProcess process;
  status = process.Start(request);
  if (status.ok()) status = process.Wait();
  EXPECT_TRUE(status.ok()) << status;
}

// A process that does not answer but runs (a machine short of processor
// time makes the program's start take minutes) is waited for beyond the
// bound: here until the cancel.
TEST_F(JobProcessTest, AProcessThatRunsIsWaitedForBeyondTheBound) {
  constexpr int kSilenceMs = 300;
  SetAnswerSilenceForTesting(std::chrono::milliseconds(kSilenceMs));
  const std::string program = Path("busy_job");
  std::ofstream(program) << "#!/bin/sh\nwhile :; do :; done\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  JobProcessPath path(program);
  JobProcess process;
  std::thread canceller([&process] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * kSilenceMs));
    process.Cancel();
  });
  const util::Status status = process.Start(Request(Clip(), Path("never.mp4")).SerializeAsString());
  canceller.join();
  EXPECT_TRUE(util::IsCancelled(status)) << status;
  EXPECT_EQ(ProgramUnusable(program), "");
  SetAnswerSilenceForTesting(std::chrono::milliseconds(0));
}

// A program that never gets to ask for the engine's death signal itself
// (one that sleeps instead of attaching) still ends with the engine. A
// sweep (started told its engine) outlives even the thread that started
// it, which may end at once (the one that collected a dead job process).
TEST_F(JobProcessTest, AProgramThatNeverAttachesEndsWithTheEngineASweepOutlivesIt) {
  const std::string swept = Path("swept");
  const std::string sweeping = Path("sweeping_job");
  std::ofstream(sweeping) << "#!/bin/sh\nsleep 1\ntouch '" << swept << "'\n";
  ASSERT_EQ(chmod(sweeping.c_str(), 0755), 0);
  pid_t sweep = -1;
  std::thread([&] {
    EXPECT_EQ(SpawnJobProgram(sweeping, job_ipc::kSweepArgument, -1, &sweep,
                              std::to_string(getpid())), 0);
  }).join();
  ASSERT_GT(sweep, 0);
  int sweep_status = -1;
  ASSERT_EQ(waitpid(sweep, &sweep_status, 0), sweep);
  EXPECT_TRUE(WIFEXITED(sweep_status) && WEXITSTATUS(sweep_status) == 0) << sweep_status;
  EXPECT_EQ(access(swept.c_str(), F_OK), 0);

  const std::string program = Path("sleeping_job");
  std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ExpectTheProcessEndsWithTheEngine([&] {
    pid_t pid = -1;
    return SpawnJobProgram(program, "1", -1, &pid) == 0 ? pid : -1;
  });
}

// A kill the engine did not send is answered naming memory as the likely
// cause; where the kernel counted an out-of-memory kill (a memory cgroup's
// limit reached here), naming it as the cause.
TEST_F(JobProcessTest, AKillTheEngineDidNotSendNamesMemory) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // A memory cgroup of its own, limited to 64 MiB (v1 here; v2 elsewhere).
  std::string group;
  for (const auto& [dir, limit_files] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/sys/fs/cgroup/memory", {"memory.limit_in_bytes", "memory.memsw.limit_in_bytes"}},
           {"/sys/fs/cgroup", {"memory.max", "memory.swap.max"}}}) {
    const std::string made = dir + "/lathe_oom_" + std::to_string(getpid());
    if (access((dir + "/cgroup.procs").c_str(), W_OK) != 0 || mkdir(made.c_str(), 0755) != 0) {
      continue;
    }
    bool limited = false;
    for (const std::string& file : limit_files) {
      std::ofstream out(made + "/" + file);
      out << (file == "memory.swap.max" ? "0" : "67108864");
      out.flush();
      limited = limited || (file == limit_files[0] && out.good());
    }
    if (limited) {
      group = made;
      break;
    }
    rmdir(made.c_str());
  }
  const struct {
    const char* name;
    std::string main;
    const char* cause;
  } kCases[] = {
      {"killed by another program",
       "os.kill(os.getpid(), 9)\n",
       "killed by signal 9 (Killed), which the engine did not send: possibly out of memory"},
      {"over its memory cgroup's limit",
       "open('" + group + "/cgroup.procs', 'w').write(str(os.getpid()))\n"
       "hog = bytearray(512 << 20)\n"
       "time.sleep(30)\n",
       "killed by signal 9 (Killed): it ran out of memory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "over its memory cgroup's limit" && group.empty()) {
      LOG(WARNING) << "No memory cgroup can be made here: that case is left out";
      continue;
    }
    JobProcessPath path(WireProgram(Path("dying_job"), c.main));
    auto started = Started(Request(Clip(), Path("dying.mp4")).SerializeAsString());
    ASSERT_TRUE(started.ok()) << started.status();
    const util::Status status = started.value()->Wait();
    // The kernel's count of out-of-memory kills is the machine's: one of
    // another test running beside this one, meanwhile, is taken for this
    // kill's cause, which still names memory.
    EXPECT_THAT(status.message(),
                testing::AnyOf(HasSubstr(c.cause),
                               HasSubstr("killed by signal 9 (Killed): it ran out of memory")))
        << status;
  }
  if (!group.empty()) {
    // Empty once its process is collected.
    for (int i = 0; i < 100 && rmdir(group.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// A task limit reached (a pids cgroup here, as a desktop's login or a
// container sets one) fails the start of a call with that cause before
// anything of it runs, whichever of the process's threads or the process
// itself the system refuses; the call in a thread of its own likewise; and
// the engine lives on to serve once tasks are free again.
TEST_F(JobProcessTest, ATaskLimitFailsTheCallBeforeAnythingRuns) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string root = "/sys/fs/cgroup/pids";
  const std::string group = root + "/lathe_tasks_" + std::to_string(getpid());
  if (access((root + "/cgroup.procs").c_str(), W_OK) != 0 || mkdir(group.c_str(), 0755) != 0) {
    GTEST_SKIP() << "no pids cgroup can be made here";
  }
  const auto write = [](const std::string& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    out.flush();
    return out.good();
  };
  const auto read = [](const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string word;
    int64_t value = -1;
    if (key.empty()) {
      in >> value;
      return value;
    }
    while (in >> word >> value) {
      if (word == key) return value;
    }
    return int64_t{-1};
  };
  // Made before the limit: the test's own tools need tasks too.
  const std::string request = Request(Clip(), Path("limited.mp4")).SerializeAsString();
  ASSERT_TRUE(write(group + "/cgroup.procs", std::to_string(getpid())));
  const std::string marker = Path("ran");
  JobProcessPath path(WireProgram(
      Path("marking_job"),
      "open('" + marker + "', 'w').close()\n"
      "send(JobDone, string('') + struct.pack('=ii', 0, 0) + string('') + string('ran'))\n"
      "while True: receive()\n"));
  for (const int spare : {0, 1, 2}) {
    SCOPED_TRACE(spare);
    unlink(marker.c_str());
    const int64_t refused = read(group + "/pids.events", "max");
    ASSERT_TRUE(write(group + "/pids.max", std::to_string(read(group + "/pids.current", "") + spare)));
    util::Status status;
    pid_t pid = 0;
    {
      JobProcess process;
      status = process.Start(request);
      pid = process.pid();
      if (status.ok()) status = process.Wait();
    }
    util::Status in_thread;
    if (spare == 0) {
      in_thread = RunInCallContext(CallContext::OfThisProcess(), [] { return util::OkStatus(); });
    }
    ASSERT_TRUE(write(group + "/pids.max", "max"));
    // The limit was met: the route is the system's refusal.
    EXPECT_GT(read(group + "/pids.events", "max"), refused);
    EXPECT_TRUE(util::IsResourceExhausted(status)) << status;
    EXPECT_THAT(status.message(), HasSubstr("the system refused a new "));
    EXPECT_THAT(status.message(), HasSubstr(": too many tasks"));
    EXPECT_LE(pid, 0) << "a process started";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the call ran";
    if (spare == 0) {
      EXPECT_TRUE(util::IsResourceExhausted(in_thread)) << in_thread;
      EXPECT_THAT(in_thread.message(), HasSubstr("the system refused a new thread: too many tasks"));
    }
  }
  // Tasks free again: the next call runs.
  {
    JobProcess process;
    util::Status status = process.Start(request);
    if (status.ok()) status = process.Wait();
    EXPECT_TRUE(status.ok()) << status;
    EXPECT_EQ(process.response(), "ran");
  }
  ASSERT_TRUE(write(root + "/cgroup.procs", std::to_string(getpid())));
  for (int i = 0; i < 100 && rmdir(group.c_str()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
