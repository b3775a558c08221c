#pragma once
// Every time limit of a capture in one table, and the exit step's own limit. The stop of a capture
// is a chain of these waits; the exit step waits for that chain, so the chain's worst case must fit
// inside the exit limit (stop_path_limit). Plain values: no errors, no threads.
#include <chrono>

namespace quenzar::audio {

using Millis = std::chrono::milliseconds;

struct CaptureLimits {
  // The relay connection.
  Millis connect{10000};  // the first connection and every reconnection
  // A frame, a control message, a ping or the hello fails once the relay has acknowledged nothing
  // for this long. Not a limit on the send: on a slow link one send can wait many seconds (the
  // socket wakes a writer only once a good part of its buffer has drained) while the relay still
  // reads, and such a relay keeps its session.
  Millis send{15000};
  // Audio cut but not yet written to the relay (a slow or stalled relay, a reconnection) is kept
  // this long; beyond it the oldest is dropped from the stream (the recording keeps everything).
  Millis backlog{15000};
  // A ping goes out this often; a ping still unanswered when the next is due ends the session (a
  // relay that stopped reading answers none, while its side may still take in minutes of audio).
  Millis ping_every{30000};
  Millis backoff_unit{500};  // reconnection waits: this times 2^count
  // The output route is probed this often (a failed microphone reopened, system audio following
  // the output, echo cancellation following the route).
  Millis route_every{5000};

  // Ending a session. Once a stop is pending, the relay's sender gets `stop_grace` to write what is
  // still queued (a write waiting on the relay included); then the connection is reset. The sound
  // server's answer to a question in progress is not waited for.
  Millis stop_grace{250};
  Millis bye{500};
  Millis close{1000};  // the close handshake: the relay's Close
  Millis reader{500};  // the reader, after the close

  // The capture lanes. A lane whose thread delivers nothing for longer than this is treated as
  // failed (a device opening can take a second or two before its first frame, hence the longer
  // first bound): until then a chunk waits for its frames, which carry the moments they were
  // captured at. A lane that delivers but stays this far behind the other (a thread that cannot
  // keep up) is not waited for beyond it: that time becomes silence and its late audio is left
  // out. Beyond the first frame's bound, so that the system audio held while the microphone opens
  // is kept.
  Millis lane_first_frame{5000};
  Millis lane_quiet{2000};
  Millis lane_lead{6000};
  // A microphone thread that finds the places of microphone threads taken (threads of replaced
  // captures still finishing their opening or closing) waits this long for one before it counts
  // them as stuck on the sound server and reports its microphone as failed.
  Millis mic_place{2000};

  // Ending the capture: both capture threads are stopped together and joined against one
  // deadline; a thread stuck in the device layer is left to end on its own.
  Millis joins{500};
};

// The exit step waits this long, at most, for every unfinished capture.
inline constexpr Millis kExitLimit{3000};

// The longest a capture takes from its stop value to its end: the action in progress, the bye,
// the close, the reader, the threads. The recording's and meeting log's last writes come on top
// and are what the rest of the exit limit is for.
constexpr Millis stop_path_limit(const CaptureLimits& l) { return l.stop_grace + l.bye + l.close + l.reader + l.joins; }

static_assert(stop_path_limit(CaptureLimits{}) <= kExitLimit, "a capture's stop must fit inside the exit step's limit");

}  // namespace quenzar::audio
