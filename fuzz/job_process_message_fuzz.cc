// One message body from the job process's socket, read as each kind of
// message is read at its end (the job process reads the request, of any
// call kind, pause and resume; the engine the answer, progress, the job's status and its
// response, a video information's answer, the movie boxes of a file
// rewritten in place). Both
// processes are ours, but a damaged or half-written body must still be
// refused, never read past; a body that reads must write back to the same
// bytes, and a value that reads must be one its writer writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_assert.h"
#include "vr/pelton/editor/util/job_process_protocol.h"
#include "vr/pelton/editor/util/media_calls.h"

namespace ipc = vr_pelton::lathe::job_ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 8;
  // An exact-size copy, so that reading past the body is caught.
  const std::vector<uint8_t> body(data + 1, data + size);
  const std::string bytes(body.begin(), body.end());
  ipc::Reader in(body.data(), body.size());
  ipc::Writer out;
  switch (kind) {
    case 0: {
      ipc::RunJob run;
      if (ipc::ReadRunJob(&in, &run)) {
        FUZZ_ASSERT(run.kind >= ipc::CallKind::kTranscode && run.kind <= ipc::kLastCallKind);
        // Every kind a reader accepts is one the engine names and serves,
        // the reading calls' included.
        FUZZ_ASSERT(std::string(ipc::CallKindName(run.kind)) != "call");
        ipc::WriteRunJob(run, &out);
        FUZZ_ASSERT(out.data() == bytes);
      }
      break;
    }
    case 1: {
      uint32_t version;
      if (ipc::ReadOpened(&in, &version)) FUZZ_ASSERT(body.size() == sizeof(version));
      break;
    }
    case 2: {
      bool paused;
      if (ipc::ReadPause(&in, &paused)) {
        ipc::WritePause(paused, &out);
        FUZZ_ASSERT(out.data() == bytes);
      }
      break;
    }
    case 3: {
      double progress;
      if (ipc::ReadProgress(&in, &progress)) {
        FUZZ_ASSERT(progress >= 0.0 && progress <= 1.0);
        ipc::WriteProgress(progress, &out);
        FUZZ_ASSERT(out.data() == bytes);
      }
      break;
    }
    case 4: {
      util::Status status;
      if (ipc::ReadStatus(&in, &status)) {
        // A status of a known space comes back as it went.
        ipc::WriteStatus(status, &out);
        util::Status again;
        ipc::Reader back(out.data());
        FUZZ_ASSERT(ipc::ReadStatus(&back, &again) && again == status);
      }
      break;
    }
    case 5: {
      util::Status status;
      std::string response;
      if (ipc::ReadDone(&in, &status, &response)) {
        ipc::WriteDone(status, response, &out);
        util::Status again;
        std::string response_again;
        ipc::Reader back(out.data());
        FUZZ_ASSERT(ipc::ReadDone(&back, &again, &response_again) && again == status &&
                    response_again == response);
      }
      break;
    }
    case 6: {
      // getVideoInfo's answer in kJobDone's response.
      vr_pelton::lathe::FileVersion version;
      vr_pelton::lathe::GetVideoInfoResponse_VideoInfo info;
      if (vr_pelton::lathe::ReadVideoInfoAnswer(bytes, &version, &info)) {
        vr_pelton::lathe::FileVersion again;
        vr_pelton::lathe::GetVideoInfoResponse_VideoInfo info_again;
        FUZZ_ASSERT(vr_pelton::lathe::ReadVideoInfoAnswer(
                        vr_pelton::lathe::VideoInfoAnswer(version, info), &again, &info_again) &&
                    again == version);
      }
      break;
    }
    case 7: {
      // The movie boxes of a file an injection rewrites in place, in
      // kJobDone's response.
      ipc::MovieBoxes boxes;
      if (ipc::ReadMovieBoxes(&in, &boxes)) {
        FUZZ_ASSERT(boxes.read || (!boxes.whole && boxes.moovs.empty()));
        ipc::WriteMovieBoxes(boxes, &out);
        FUZZ_ASSERT(out.data() == bytes);
      }
      break;
    }
  }
  return 0;
}
