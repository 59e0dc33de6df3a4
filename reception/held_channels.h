// Data channels held by a receiver thread, so that a transmission start for
// a channel that is taken can hand itself to the holder.
//
// Without it, a start that arrives just before the holder falls silent is
// absorbed ("request handled by another thread"), the holder leaves at its
// silence time, and the announced file is lost; and a flood of repeated
// starts would start one thread each.
//
// Thread contract: all members may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norrel {

uint64_t held_channel_key(uint32_t group_host, uint16_t port);

// The holder, after its bind: returns the count of starts handed to the
// channel so far (the holder's "seen" mark).
uint64_t hold_channel(uint64_t key);

// The holder, when it falls silent (stay_if_started): false, with *seen
// moved on, when a start was handed over since *seen; the holder then waits
// its full silence time anew. Otherwise (and always without stay_if_started)
// the claim is dropped and true returned.
bool release_channel(uint64_t key, uint64_t* seen, bool stay_if_started);

// A thread whose bind failed: true when a holder has taken the start.
// sender: the start's source (network order, 0: not told), kept for the
// holder, which joins only the senders of its starts where AcceptFrom is set.
bool hand_start_to_holder(uint64_t key, uint32_t sender = 0);

// The distinct senders of the starts handed to the channel, in the order
// they came, at most kHandedSendersMax (the kernel's source filter of one
// socket is short). Returns the count written to out.
inline constexpr size_t kHandedSendersMax = 8;
size_t handed_senders(uint64_t key, uint32_t* out, size_t max);

// The listener, around a thread it starts for the channel (SetMCReuse 0):
// from channel_start_pending until that thread holds the channel, or ends
// without holding it, the channel counts as held for hand_start_at_dispatch,
// so that starts arriving before the new thread's bind start no thread
// either. channel_pending_done is called on the started thread when it ends,
// or by the listener when the thread could not be started.
void channel_start_pending(uint64_t key);
void channel_pending_done(uint64_t key);

// The listener: true when a holder, or a thread about to become one, has
// taken the start (sender as for hand_start_to_holder).
bool hand_start_at_dispatch(uint64_t key, uint32_t sender = 0);

}  // namespace norrel
