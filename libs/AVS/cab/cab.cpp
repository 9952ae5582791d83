// cab: the MiniArchiver plug-in for cabinets and cabinet sets.
//
// The record parser, the sets, the folders' layout and the rebuild are the
// cabinet core (vx/cab_format.h); this file binds them to the kernel: the
// parent stream is read through IO::SeekRead, set members are opened through
// a file enumerator by plain names only and read-only, and a folder is
// decoded by a stack of kernel objects (FolderStack): its data blocks joined
// by a patchwork, the codec of its method (passthru, inflate, quantum or the
// kernel's LZX decoder) fed one block at a time.  For a requester that reads
// entries in order the decoder's output goes straight into the reader's
// buffers of the entry's produced stream; otherwise it is kept in a
// temporary file from which entries are copied into temporary-file streams.
// Rebuild reads the engine's change list.
//
// The sets that the process reads whole are kept (vx/set_memory.h): a
// later opening of a member that does not hold the set's first entry, the
// member reading as it did and the files before it standing as they were
// read, answers which file holds that entry without opening the other
// members, and reads the set at the first question that needs more.  A
// scan of a directory, which asks only that of such a member, so opens each
// member a few times instead of reading the whole set at every member.  A
// member past the reach of the reading from the set's first cabinet (the
// bound on members) is read alone.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vx/cab_format.h"
#include "vx/cab_set_memory.h"
#include "vx/io_codec.h"
#include "vxm/crate.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;
namespace cab = vx::cab;

static_assert(cab::kEntryDamaged == archiver::RC_ENTRY_DAMAGED);

// Quantum's and LZX's per-block input size, set before each
// Transformer::Process (quantum's PROP_QUANTUM_BLOCK_INPUT).
constexpr uint32_t PROP_BLOCK_INPUT = 0x30402001;
// inflate's history window for MSZIP folders.
constexpr uint32_t PROP_INFLATE_WINDOW_SIZE = 0x30402001;
constexpr uint32_t PROP_INFLATE_WINDOW = 0x30C02002;
constexpr uint32_t PROP_INFLATE_WINDOW_BITS = 0x30D02003;
constexpr int32_t kRawDeflate = -15;
constexpr uint32_t kMszipHistory = 32768;
constexpr uint32_t kMszipWindowAlloc = 32832;
// Transformer::Reset kinds.
constexpr uint32_t kResetEmpty = 0;        // the decoder starts afresh
constexpr uint32_t kResetKeepHistory = 2;  // the next stream may refer back into the last
// Whether to look for earlier members of a set (read, write).
constexpr uint32_t PROP_WALK_BACK = 0x20601013;
constexpr uint32_t PROP_CRATE_WORD_1002 = 0x20301002;
// PROP_CURRENT_ENTRY's "no selection".
constexpr uint64_t kNoSelection = 0x0000ffffffffffffull;
// Sibling names tried against a directory listing at most.
constexpr int kMaxListing = 65536;
// Decoded bytes move in blocks of this size: an entry out of the folder's
// output (the kernel's temporary streams take a write of this size whole),
// and the folder's data into the decoder.
constexpr uint32_t kCopyBlock = 128u << 10;
constexpr uint32_t kInputBuffer = 64u << 10;
// A staged request without a budget keeps everything it decodes.
constexpr uint64_t kKeepAll = UINT64_MAX;

// ---------------------------------------------------------------- adapters

// A set member opened through the enumerator; closed with the archive.  A
// file beside the parent comes with its path and its identity before it
// was opened, for the set memory.
class MemberSource final : public cab::Source {
 public:
  MemberSource(hOBJ io, std::string path, const FileIdentity& identity)
      : io_(io), src_(io), path_(std::move(path)), identity_(identity) {}
  ~MemberSource() override { CloseObject(io_); }
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    return src_.read_at(offset, buf, size, got);
  }
  int32_t size(uint64_t* out) override { return src_.size(out); }
  hOBJ io() const { return io_; }
  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }

 private:
  hOBJ io_;
  codec::IoSource src_;
  std::string path_;  // empty: not a file beside the parent
  FileIdentity identity_;
};

// A temporary-file stream of this object, read and written at will.
rc_t make_temp(hOBJ parent, hOBJ* out) { return vxm::open_temp_io(parent, out); }

// The rebuild's staging area, in a temporary file.
class TempStaging final : public cab::Staging {
 public:
  explicit TempStaging(hOBJ io) : io_(io), sink_(io) {}
  int32_t append(const uint8_t* buf, uint32_t n) override { return sink_.write(buf, n); }
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) override {
    return codec::IoSource(io_).read_at(offset, buf, n, got);
  }
  uint64_t size() const override { return sink_.position(); }

 private:
  hOBJ io_;
  codec::IoSink sink_;
};

// -------------------------------------------------------- folder decoding

// Decoder results that say the data are bad rather than that a stream
// failed: the folder is damaged from that block on.
bool data_error(rc_t r) { return r == RC_CORRUPT_DATA || r == RC_UNSUPPORTED || r == RC_UNKNOWN_METHOD; }

// The decoding of one folder at a time through kernel objects, kept between
// requests:
//
//   decoder (passthru / inflate / quantum / LZX, a child of the archive)
//     source:      input  = SeqIO on the folder input, a patchwork of the
//                  folder's data blocks (child of the archive)
//     destination: output = a consumed writer whose bytes `take` puts into
//                  the folder output file (through a SeqIO on it), a
//                  temporary file that is the decoder's child (it goes with
//                  it); or, streaming, into the reader of an entry (Streamed)
//
// Each request decodes the blocks up to the end of the entry asked for; an
// entry of the decoded part is copied at once; an entry of another folder
// closes the stack and sets it up for that folder.  Blocks are fed one at a
// time, each with its sizes, and the input is put at the start of the next
// block whatever the decoder read; a stored folder is copied whole at once
// (block by block when streaming or under a budget).  Before a block is fed
// its pieces are read for the checksums (and MSZIP's "CK"): a bad block
// marks the folder damaged from there on.
//
// A requester's budget (archiver::entry_budget) bounds what a staged
// request writes: the bytes of the folder output in front of the entry that
// the file does not hold yet, and the entry's own.  The file is written up
// to where the request needs it (`keep_to_`) and no further, the rest of
// the last block waiting in the carry for the next request: every byte
// written is either handed out in the entry's stream, which the requester
// charges, or told to it as staged (archiver::charge_staged), once.  Where
// the budget ends before the entry does, the decoding stops there and the
// entry's bytes in front of it are handed out (RC_ENTRY_OVER_BUDGET).
// Without a budget everything decoded goes into the file.
//
// Streaming, nothing of the folder is kept but `carry_`: the decoded bytes
// of the last block that the reader's buffer had no room for (they belong
// to the entry being read or to the next ones), at most one block's output.
// A read of bytes that went by sets the stack up again from the folder's
// start.
class FolderStack final : public cab::EntryReader {
 public:
  FolderStack(hOBJ self, const cab::Archive& archive, std::vector<hOBJ> streams)
      : self_(self), archive_(archive), streams_(std::move(streams)) {
    sink_.consume = &FolderStack::take;
    sink_.stack = this;
  }
  ~FolderStack() override { close_stack(); }
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;

  // The rebuild's copy of a kept entry.
  int32_t extract(size_t index, codec::Sink& out) override {
    Request q;
    rc_t r = prepare(index, archiver::NO_BUDGET, &q);
    if (failed(r)) return r;
    r = copy_out(q.begin, q.avail, [&](uint64_t, const uint8_t* buf, uint32_t n) { return out.write(buf, n); });
    return failed(r) ? r : q.status;
  }

  // MiniArchiver::CreateEntryIO: a new temporary-file stream sized first,
  // then filled, within the budget that `requester` gives.  *out stays none
  // on a failure.  What the request wrote of the folder output and did not
  // hand out is told to the requester, whatever the result.
  rc_t open_entry(size_t index, hOBJ requester, hOBJ* out) {
    *out = nullptr;
    const uint64_t budget = archiver::entry_budget(requester);
    const uint64_t written = written_;
    Request q;
    rc_t r = prepare(index, budget, &q);
    if (succeeded(r)) r = hand_out(q, out);
    const uint64_t staged = written_ - written, handed = *out ? q.avail : 0;
    if (budget != archiver::NO_BUDGET && staged > handed) archiver::charge_staged(requester, staged - handed);
    return r;
  }

  // MiniArchiver::CreateEntryIO for a requester that reads in order: a
  // produced stream that decodes the entry as it is read.  The entry's
  // damage shows at the stream's end (RC_CORRUPT_DATA, and `damaged` is
  // called).  *out stays none on a failure.
  rc_t open_streamed(size_t index, void (*damaged)(hOBJ), hOBJ* out) {
    *out = nullptr;
    const cab::Entry* e = nullptr;
    rc_t r = archive_.listed_entry(index, &e);
    if (failed(r)) return r;
    auto* p = new (std::nothrow) Streamed(this, *e, archive_.folder_chain(*e), damaged);
    if (!p) return RC_NO_MEMORY;
    return vxm::open_produced(self_, p, out);
  }

  // The stretches of the opened cabinet that hold the content of listed
  // entry `index` (framework/ids.h): the data blocks its bytes decode from,
  // headers included, each as far as its folder's stream takes it (taken_).
  // An MSZIP folder not decoded as far as the entry is decoded on first,
  // its output dropped; a folder is so decoded once.
  rc_t content(size_t index, std::vector<vxm::ByteSpan>* out) {
    out->clear();
    const cab::Entry* e = nullptr;
    rc_t r = archive_.listed_entry(index, &e);
    if (failed(r)) return r;
    const std::vector<cab::Archive::Piece> chain = archive_.folder_chain(*e);
    const cab::Folder& f = archive_.volumes()[chain.front().volume].cab.folders[chain.front().folder];
    if (!cab::compression_allowed(f.type)) return RC_OK;  // no decoder takes anything of it
    FolderTaken& ft = taken_[{chain.front().volume, chain.front().folder}];
    const uint64_t begin = e->rec.offset, end = begin + e->rec.size;
    if (!ft.whole && f.method() != cab::kMszip) {
      cab::FolderPlan plan;
      if (failed(r = cab::plan_folder(archive_, chain, 0, &plan))) return r;
      for (const cab::FolderPlan::Block& b : plan.blocks) take(plan, b, b.input, b.unpacked, &ft);
      ft.whole = true;
    } else if (!ft.whole && ft.decoded() < end) {
      if (!decoder_ || chain_.front().volume != chain.front().volume || chain_.front().folder != chain.front().folder) {
        if (failed(r = set_up(chain, true))) return r;
      }
      target_ = nullptr;  // streaming, the blocks go to the carry and are dropped
      if (failed(r = decode_until(end))) return r;
    }
    // The blocks whose decoded bytes meet the entry's.
    auto at = std::upper_bound(ft.blocks.begin(), ft.blocks.end(), begin,
                               [](uint64_t v, const Taken& t) { return v < t.decoded_end; });
    for (uint64_t from = at == ft.blocks.begin() ? 0 : std::prev(at)->decoded_end; at != ft.blocks.end() && from < end;
         from = at->decoded_end, ++at) {
      if (at->to <= at->from) continue;
      if (!out->empty() && out->back().to == at->from) out->back().to = at->to;
      else out->push_back({at->from, at->to});
    }
    return RC_OK;
  }

 private:
  struct Request {
    uint64_t begin = 0;   // of the entry in the folder's decoded data
    uint64_t avail = 0;   // of its bytes that were decoded (within the budget)
    rc_t status = RC_OK;  // RC_OK; RC_ENTRY_DAMAGED when avail is short or damaged,
                          // RC_ENTRY_OVER_BUDGET when the budget ends first
  };

  // The producer of an entry's produced stream: its bytes from `offset` on.
  struct Streamed : vx::Producer {
    Streamed(FolderStack* s, const cab::Entry& e, std::vector<cab::Archive::Piece> c, void (*d)(hOBJ))
        : stack(s), begin(e.rec.offset), size(e.rec.size), chain(std::move(c)), damaged(d) {
      produce = &Streamed::next;
      restart = &Streamed::again;
      release = &Streamed::done;
    }
    static rc_t next(vx::Producer* self, uint8_t* buf, uint32_t room, uint32_t* got) {
      auto* p = static_cast<Streamed*>(self);
      rc_t r = p->stack->stream(*p, buf, room, got);
      p->offset += *got;
      if (failed(r)) p->damaged(p->stack->self_);
      return r;
    }
    static rc_t again(vx::Producer* self) {
      static_cast<Streamed*>(self)->offset = 0;
      return RC_OK;
    }
    static void done(vx::Producer* self) { delete static_cast<Streamed*>(self); }

    FolderStack* stack;
    uint64_t begin;  // of the entry in the folder's decoded data
    uint64_t size;
    std::vector<cab::Archive::Piece> chain;  // of its folder
    void (*damaged)(hOBJ);
    uint64_t offset = 0;  // handed out
  };

  // The consumed writer's consumer of a streaming stack.
  struct Sink : vx::Consumer {
    FolderStack* stack;
  };

  // What a data block of a folder takes into the folder's stream: the
  // bytes of the opened cabinet from its header up to where the decoder
  // stopped reading it (none where it lies in another cabinet file), and
  // where the folder's decoded bytes stand after it.  An MSZIP block takes
  // its "CK" and its deflate stream up to where that ended or broke off (a
  // writer's padding behind it, or another archive, is no member's
  // content), recorded as the folder is decoded, whatever request decodes
  // it; a stored, LZX or Quantum block is taken whole.
  struct Taken {
    uint64_t decoded_end = 0;
    uint64_t from = 0, to = 0;
  };
  struct FolderTaken {
    std::vector<Taken> blocks;  // from the folder's first, as far as known
    bool whole = false;         // no block follows, or none that takes anything
    uint64_t decoded() const { return blocks.empty() ? 0 : blocks.back().decoded_end; }
  };

  // Records that block `b` of `plan` took the first `taken` bytes of its
  // pieces and gave `output` bytes.
  void take(const cab::FolderPlan& plan, const cab::FolderPlan::Block& b, uint64_t taken, uint64_t output,
            FolderTaken* ft) {
    const uint32_t own = static_cast<uint32_t>(archive_.prepended());
    uint64_t left = taken;
    Taken t{ft->decoded() + output, 0, 0};
    for (uint32_t i = 0; i < b.piece_count; ++i) {
      const cab::FolderPlan::Piece& p = plan.pieces[b.first_piece + i];
      const uint64_t n = std::min<uint64_t>(p.packed, left);
      left -= n;
      if (p.volume != own || (n == 0 && i > 0)) continue;
      const uint64_t header = cab::kBlockHeaderSize + archive_.volumes()[own].cab.h.block_reserve;
      t.from = p.offset > header ? p.offset - header : 0;
      t.to = p.offset + n;
    }
    ft->blocks.push_back(t);
  }

  bool holds(const std::vector<cab::Archive::Piece>& chain, bool streaming) const {
    return decoder_ && streaming_ == streaming && chain_.front().volume == chain.front().volume &&
           chain_.front().folder == chain.front().folder;
  }

  // Decodes the folder of listed entry `index` as far as its end, or as far
  // as `budget` reaches: the bytes in front of the entry that the folder
  // output does not hold yet and the entry's own count against it (a byte
  // the file holds is copied from it at no further writing).  An entry that
  // lies past the budget in its folder is handed out empty.
  rc_t prepare(size_t index, uint64_t budget, Request* q) {
    const cab::Entry* ep = nullptr;
    rc_t r = archive_.listed_entry(index, &ep);
    if (failed(r)) return r;
    const cab::Entry& e = *ep;
    std::vector<cab::Archive::Piece> chain = archive_.folder_chain(e);
    if (!holds(chain, false) && failed(r = set_up(chain, false))) return r;
    if (!decoder_) return RC_NOT_OPEN;
    const uint64_t begin = e.rec.offset;
    const uint64_t end = begin + e.rec.size;
    const uint64_t from = std::min(begin, kept_);
    const uint64_t reach = end - from <= budget ? end : from + budget;
    keep_to_ = budget == archiver::NO_BUDGET ? kKeepAll : reach;
    r = keep_carry();
    if (succeeded(r)) r = decode_until(reach);
    if (succeeded(r) && failed(r = seqio::Flush(file_writer_))) fail(r);
    if (failed(r)) return r;
    if (failed(failure_) && position_ < reach) return failure_;
    const uint64_t decoded = std::min(position_, reach);
    q->begin = begin;
    q->avail = decoded <= begin ? 0 : std::min<uint64_t>(decoded - begin, e.rec.size);
    if (reach < end && decoded == reach && damaged_at_ >= reach) q->status = archiver::RC_ENTRY_OVER_BUDGET;
    else if (e.rec.size == 0 || (q->avail == e.rec.size && damaged_at_ >= end)) q->status = RC_OK;
    else if (q->avail) q->status = archiver::RC_ENTRY_DAMAGED;
    else return RC_CORRUPT_DATA;  // nothing of it could be decoded
    return RC_OK;
  }

  // The entry of `q` in a new temporary-file stream, sized first, then
  // filled; the result is q.status.
  rc_t hand_out(const Request& q, hOBJ* out) {
    hOBJ tmp = nullptr;
    rc_t r = make_temp(self_, &tmp);
    if (failed(r)) return r;
    codec::IoRandomSink sink(tmp);
    r = sink.set_size(q.avail);
    if (succeeded(r))
      r = copy_out(q.begin, q.avail,
                   [&sink](uint64_t at, const uint8_t* buf, uint32_t n) { return sink.write_at(at, buf, n); });
    if (succeeded(r)) r = io::Flush(tmp);
    if (failed(r)) {
      CloseObject(tmp);
      return r;
    }
    *out = tmp;
    return q.status;
  }

  // Up to `room` bytes of the entry `p` reads, from its offset on, into
  // `buf`: taken from the carry, then decoded into `buf` block by block.
  // RC_OK while more follow; at the entry's end RC_END_OF_DATA, or
  // RC_CORRUPT_DATA when the entry is damaged or ends early (the same
  // verdict as prepare's), or the failure of a stream.
  rc_t stream(const Streamed& p, uint8_t* buf, uint32_t room, uint32_t* got) {
    *got = 0;
    const uint64_t end = p.begin + p.size;
    const uint64_t want = p.begin + p.offset;
    if (!holds(p.chain, true) || want < position_ - carry_left()) {
      rc_t r = set_up(p.chain, true);
      if (failed(r)) return r;
    }
    if (p.size == 0) return RC_END_OF_DATA;
    // The carry: what lies before the wanted bytes is dropped.
    const uint64_t carry_at = position_ - carry_left();
    if (want > carry_at) carry_head_ += static_cast<uint32_t>(std::min<uint64_t>(want - carry_at, carry_left()));
    const auto from_carry = static_cast<uint32_t>(std::min<uint64_t>({carry_left(), room, end - want}));
    std::memcpy(buf, carry_ + carry_head_, from_carry);
    carry_head_ += from_carry;
    *got = from_carry;
    while (*got < room && want + *got < end && !done_) {
      target_ = buf + *got;
      target_at_ = want + *got;
      target_room_ = static_cast<uint32_t>(std::min<uint64_t>(room - *got, end - target_at_));
      rc_t r = decode_until(position_ + 1);
      if (failed(r)) return r;
      *got += placed_;
      placed_ = 0;
    }
    target_ = nullptr;
    if (want + *got < end && !done_) return RC_OK;
    if (failed(failure_) && position_ < end) return failure_;
    return want + *got == end && damaged_at_ >= end ? RC_END_OF_DATA : RC_CORRUPT_DATA;
  }

  uint32_t carry_left() const { return carry_len_ - carry_head_; }

  // A block's decoded bytes as they come.  Staged, into the folder output
  // file as far as the request keeps them, then into the carry; streaming,
  // dropped before the target, into the target, and after it into the
  // carry.  The carry takes one block's output at most.
  static rc_t take(vx::Consumer* self, const uint8_t* data, uint32_t size) {
    FolderStack* s = static_cast<Sink*>(self)->stack;
    uint64_t& at = s->sink_at_;
    if (!s->streaming_) {
      // The file takes bytes only right behind those it holds: while the
      // carry holds none.
      if (!s->carry_left() && s->kept_ < s->keep_to_) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(size, s->keep_to_ - s->kept_));
        rc_t r = s->write_kept(data, n);
        if (failed(r)) return r;
        data += n;
        size -= n;
        at += n;
      }
    } else {
      if (at < s->target_at_) {
        const auto skip = static_cast<uint32_t>(std::min<uint64_t>(size, s->target_at_ - at));
        data += skip;
        size -= skip;
        at += skip;
      }
      const uint64_t target_end = s->target_at_ + s->target_room_;
      if (size && s->target_ && at < target_end) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(size, target_end - at));
        std::memcpy(s->target_ + (at - s->target_at_), data, n);
        s->pending_placed_ += n;
        data += n;
        size -= n;
        at += n;
      }
    }
    if (!s->carry_left()) s->carry_head_ = s->carry_len_ = 0;
    if (size > sizeof s->carry_ - s->carry_len_) return RC_WRITE_FAILED;
    std::memcpy(s->carry_ + s->carry_len_, data, size);
    s->carry_len_ += size;
    at += size;
    return RC_OK;
  }

  // Writes `n` decoded bytes behind those the folder output file holds.
  rc_t write_kept(const uint8_t* data, uint32_t n) {
    uint32_t done = 0;
    rc_t r = seqio::Write(file_writer_, &done, data, n);
    if (failed(r)) return r;
    if (done != n) return RC_WRITE_FAILED;
    kept_ += n;
    written_ += n;
    return RC_OK;
  }

  // Staged: the carry's bytes that the request keeps, into the file.
  rc_t keep_carry() {
    if (!carry_left() || kept_ >= keep_to_) return RC_OK;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(carry_left(), keep_to_ - kept_));
    rc_t r = write_kept(carry_ + carry_head_, n);
    if (succeeded(r)) carry_head_ += n;
    return r;
  }

  void close_stack() {
    if (decoder_) CloseObject(decoder_);            // the folder output and its SeqIOs go with it
    if (folder_input_) CloseObject(folder_input_);  // and the input with the patchwork
    if (window_) FreeMemory(self_, window_);
    decoder_ = output_file_ = file_writer_ = output_ = folder_input_ = input_ = nullptr;
    window_ = nullptr;
    chain_.clear();
    carry_head_ = carry_len_ = 0;
    kept_ = 0;
  }

  // The output of a new stack: the consumed writer, and staged the folder
  // output file.
  rc_t make_output() {
    if (!streaming_) {
      rc_t r = make_temp(decoder_, &output_file_);
      if (succeeded(r)) r = CreateReadyChild(output_file_, &file_writer_, IID_SEQIO);
      if (failed(r)) return r;
    }
    rc_t r = CreateChild(decoder_, &output_, IID_SEQIO, PID_CONSUMED);
    if (failed(r)) return r;
    vx::Consumer* consumer = &sink_;
    r = SetProperty(output_, nullptr, PROP_CONSUMER, &consumer, sizeof consumer);
    if (succeeded(r)) r = CompleteChild(output_);
    if (failed(r)) output_ = nullptr;  // closed with the decoder, or by the kernel
    return r;
  }

  rc_t set_up(const std::vector<cab::Archive::Piece>& chain, bool streaming) {
    close_stack();
    streaming_ = streaming;
    block_ = 0;
    position_ = 0;
    damaged_at_ = UINT64_MAX;
    failure_ = RC_OK;
    done_ = false;
    const cab::Folder* f = nullptr;
    rc_t r = cab::folder_to_decode(archive_, chain, &f);
    if (failed(r)) return r;
    method_ = f->method();
    r = cab::plan_folder(archive_, chain, method_ == cab::kMszip ? 2 : 0, &plan_);
    if (failed(r)) return r;
    hOBJ dec = nullptr;
    r = RC_CORRUPT_DATA;
    switch (method_) {
      case cab::kStored:
        r = CreateChild(self_, &dec, IID_TRANSFORMER, PID_PASSTHRU);
        break;
      case cab::kMszip: {
        void* w = nullptr;
        if (failed(r = AllocMemory(self_, &w, kMszipWindowAlloc))) return r;
        window_ = w;
        if (failed(r = CreateChild(self_, &dec, IID_TRANSFORMER, PID_INFLATE))) break;
        SetDwordProperty(dec, PROP_INFLATE_WINDOW_SIZE, kMszipHistory);
        SetPointerProperty(dec, PROP_INFLATE_WINDOW, window_);
        SetDwordProperty(dec, PROP_INFLATE_WINDOW_BITS, static_cast<uint32_t>(kRawDeflate));
        SetDwordProperty(dec, PROP_TRANSFORMER_FLAG, 1);  // history carries over from block to block
        break;
      }
      case cab::kQuantum:
        if (succeeded(r = CreateChild(self_, &dec, IID_TRANSFORMER, PID_QUANTUM)))
          SetDwordProperty(dec, PROP_CODEC_PARAM, f->window_bits());
        break;
      case cab::kLzx:
        if (succeeded(r = CreateChild(self_, &dec, IID_TRANSFORMER, PID_LZX)))
          SetDwordProperty(dec, PROP_CODEC_PARAM, f->window_bits());
        break;
      default:
        break;
    }
    if (failed(r) || !dec) {
      close_stack();
      return failed(r) ? r : RC_CORRUPT_DATA;
    }
    decoder_ = dec;
    // The folder output, below the decoder.
    r = make_output();
    // The folder input: one segment per piece of a block.
    if (succeeded(r)) r = CreateChild(self_, &folder_input_, IID_IO, PID_PATCHWORK);
    for (size_t k = 0; succeeded(r) && k < plan_.segments.size(); ++k) {
      const cab::FolderPlan::Segment& seg = plan_.segments[k];
      r = SetDwordProperty(folder_input_, PROP_SEGMENT_SIZE, seg.size);
      if (succeeded(r)) r = SetQwordProperty(folder_input_, PROP_SEGMENT_OFFSET, seg.offset);
      if (succeeded(r)) r = SetObjectProperty(folder_input_, PROP_SEGMENT_BASE, streams_[seg.volume]);
    }
    if (succeeded(r)) r = CompleteChild(folder_input_);
    if (succeeded(r)) r = CreateReadyChild(folder_input_, &input_, IID_SEQIO);
    // The decoders ask for a few KiB at a time: the input is read ahead (a
    // smaller buffer only costs reads).
    if (succeeded(r)) SetDwordProperty(input_, PROP_BUFFER_SIZE, kInputBuffer);
    if (succeeded(r)) {
      SetObjectProperty(decoder_, PROP_DESTINATION, output_);
      SetObjectProperty(decoder_, PROP_SOURCE, input_);
      r = CompleteChild(decoder_);
    }
    if (failed(r)) {
      close_stack();  // the next request for the folder sets it up again
      return r;
    }
    // The patchwork holds the segments now.
    std::vector<cab::FolderPlan::Segment>().swap(plan_.segments);
    chain_ = chain;
    return RC_OK;
  }

  // Reads the pieces of block `b` for their checksums and, for MSZIP, the
  // "CK" that starts it.  *bad: a checksum fails; *stop: the block cannot be
  // decoded at all (the file no longer holds a piece, MSZIP's signature is
  // wrong, a stored block's sizes differ).
  rc_t check_block(const cab::FolderPlan::Block& b, bool* bad, bool* stop) {
    *bad = *stop = false;
    uint32_t seen = 0;  // of the block's bytes
    for (uint32_t i = 0; i < b.piece_count; ++i) {
      const cab::FolderPlan::Piece& p = plan_.pieces[b.first_piece + i];
      const uint8_t* bytes = buffer_;
      uint32_t got = 0;
      if (p.packed) {
        rc_t r = read_piece(p, &bytes, &got);
        if (failed(r)) return r;
      }
      if (got != p.packed) {
        *stop = true;
        return RC_OK;
      }
      if (p.checksum != 0 && cab::block_checksum(bytes, p.packed, p.unpacked) != p.checksum) *bad = true;
      for (uint32_t k = 0; method_ == cab::kMszip && k < p.packed && seen + k < 2; ++k)
        if (bytes[k] != "CK"[seen + k]) *stop = true;
      seen += p.packed;
    }
    if (method_ == cab::kMszip && seen < 2) *stop = true;
    if (method_ == cab::kStored && b.input != b.unpacked) *stop = true;
    if (method_ == cab::kMszip && b.unpacked > cab::kMaxBlockOutput) *stop = true;  // more than its window
    return RC_OK;
  }

  // The bytes of piece `p`: *got of them at *bytes, fewer than p.packed
  // when its file ends first.  The pieces of a folder lie one after another
  // in their file: they are read a buffer's worth at a time.
  rc_t read_piece(const cab::FolderPlan::Piece& p, const uint8_t** bytes, uint32_t* got) {
    if (p.volume != ahead_volume_ || p.offset < ahead_at_ || p.offset + p.packed > ahead_at_ + ahead_len_) {
      ahead_len_ = 0;
      codec::IoSource src(streams_[p.volume]);
      uint32_t n = 0;
      rc_t r = src.read_at(p.offset, buffer_, sizeof buffer_, &n);
      // A stream may refuse a read past its end: then the piece alone.
      if (failed(r) || n < p.packed) r = src.read_at(p.offset, buffer_, p.packed, &n);
      if (failed(r)) return r;
      ahead_volume_ = p.volume;
      ahead_at_ = p.offset;
      ahead_len_ = n;
    }
    const uint64_t skip = p.offset - ahead_at_;
    *bytes = buffer_ + skip;
    *got = static_cast<uint32_t>(std::min<uint64_t>(p.packed, ahead_len_ - skip));
    return RC_OK;
  }

  void damaged_from(uint64_t at) { damaged_at_ = std::min(damaged_at_, at); }

  rc_t fail(rc_t r) {
    failure_ = r;
    done_ = true;
    return r;
  }

  // A stored folder: every block checked, then the whole input copied.  What
  // follows a block that cannot be taken as it is (cut short, its sizes
  // differing) does not lie where the file records say: the folder ends
  // there.  The input may end with the packed bytes of a block continued in
  // a cabinet that is not there, which is no block of the folder: the
  // folder's data end with its last whole block.
  rc_t copy_stored() {
    uint64_t at = 0, usable = UINT64_MAX;
    for (const cab::FolderPlan::Block& b : plan_.blocks) {
      bool bad = false, stop = false;
      rc_t r = check_block(b, &bad, &stop);
      if (failed(r)) return fail(r);
      if (bad || stop) damaged_from(at);
      if (stop) {
        usable = at;
        break;
      }
      at += b.unpacked;
    }
    transformer::Reset(decoder_, kResetEmpty);
    uint64_t produced = 0;
    sink_at_ = 0;
    rc_t r = transformer::Process(decoder_, &produced);
    if (failed(r) && !data_error(r)) return fail(r);
    if (failed(r) || produced != plan_.input_size) damaged_from(failed(r) ? 0 : produced);
    position_ = failed(r) ? 0 : std::min(produced, at);
    kept_ = std::min(kept_, position_);
    if (usable != UINT64_MAX) done_ = true;
    block_ = plan_.blocks.size();
    vxm::PluginTrace(self_, TRACE_INFO, "cab\tstored folder copied: %u blocks, %I64u bytes",
                     static_cast<uint32_t>(plan_.blocks.size()), position_);
    return RC_OK;
  }

  rc_t decode_until(uint64_t end) {
    FolderTaken* ft = method_ == cab::kMszip ? &taken_[{chain_.front().volume, chain_.front().folder}] : nullptr;
    // A block decoded for the first time, and the folder's end, are recorded.
    auto taken = [&](uint64_t input, uint64_t output) {
      if (ft && !ft->whole && block_ == ft->blocks.size()) take(plan_, plan_.blocks[block_], input, output, ft);
    };
    auto ended = [&] {
      if (ft && ft->blocks.size() >= block_) ft->whole = true;
    };
    while (position_ < end && !done_) {
      if (block_ >= plan_.blocks.size()) {
        done_ = true;
        if (plan_.ends_short) damaged_from(position_);
        ended();
        break;
      }
      if (method_ == cab::kStored && !streaming_ && keep_to_ == kKeepAll && block_ == 0) {
        rc_t r = copy_stored();
        if (failed(r)) return r;
        continue;
      }
      const cab::FolderPlan::Block& b = plan_.blocks[block_];
      bool bad = false, stop = false;
      rc_t r = check_block(b, &bad, &stop);
      if (failed(r)) return fail(r);
      if (bad || stop) damaged_from(position_);
      if (stop) {
        done_ = true;
        ended();
        break;
      }
      if (method_ == cab::kMszip) {
        // Reset clears the limits: they are set after it.  The block is a
        // deflate stream of its own, decoded to its end (a frame at most)
        // whatever size the block declares.
        transformer::Reset(decoder_, kResetKeepHistory);
        SetQwordProperty(decoder_, PROP_AMOUNT, cab::kMaxBlockOutput);
        SetQwordProperty(decoder_, PROP_INPUT_LIMIT, b.input);
      } else if (method_ != cab::kStored) {
        SetQwordProperty(decoder_, PROP_AMOUNT, b.unpacked);
        SetDwordProperty(decoder_, PROP_BLOCK_INPUT, b.input);
      }
      uint64_t start = 0, at = 0;
      if (failed(r = seqio::Seek(input_, &start, 0, seqio::ORIGIN_FORWARD))) return fail(r);
      // Streaming, the block goes to the target and the carry, which is
      // spent; staged, the carry holds nothing now (the request kept what
      // it held before it decoded further).
      sink_at_ = position_;
      pending_placed_ = 0;
      if (streaming_) carry_head_ = carry_len_ = 0;
      uint64_t produced = 0;
      r = method_ == cab::kStored ? transformer::ProcessChunk64(decoder_, &produced, b.unpacked)
                                  : transformer::Process(decoder_, &produced);
      // Where the decoder stopped reading: an MSZIP block's stream ends
      // there, or broke off (the inflate codec puts its input back to it).
      uint64_t stopped = start;
      const bool by_stream = method_ == cab::kMszip;
      if (by_stream && failed(seqio::Seek(input_, &stopped, 0, seqio::ORIGIN_FORWARD))) stopped = start + b.input;
      const uint64_t took = 2 + std::min<uint64_t>(stopped >= start ? stopped - start : 0, b.input);  // "CK" too
      rc_t s = seqio::Seek(input_, &at, start + b.input, seqio::ORIGIN_START);
      rc_t f = seqio::Flush(output_);
      if (failed(f) || failed(s) || (failed(r) && !data_error(r))) return fail(failed(f) ? f : failed(s) ? s : r);
      const bool in_step = sink_at_ == position_ + produced;
      if (failed(r) && in_step) {
        // A stream that breaks off gives the bytes it decoded in front of
        // the fault; the folder cannot be decoded past it.
        damaged_from(position_);
        taken(took, produced);
        position_ += produced;
        placed_ = pending_placed_;
        done_ = true;
        ended();
        break;
      }
      if (failed(r) || (produced != b.unpacked && !by_stream) || !in_step) {
        // The folder cannot be decoded past this block; what it gave is
        // dropped (what the file took of it is not kept).
        carry_head_ = carry_len_ = 0;
        kept_ = std::min(kept_, position_);
        damaged_from(position_);
        taken(took, 0);
        done_ = true;
        ended();
        break;
      }
      // An MSZIP block whose stream gives another size than it declares
      // gives the bytes of its stream; the folder goes on after them.
      if (produced != b.unpacked) damaged_from(position_);
      taken(took, produced);
      position_ += produced;
      placed_ = pending_placed_;
      ++block_;
      vxm::PluginTrace(self_, TRACE_INFO, "cab\tfolder block %u decoded: %u bytes", static_cast<uint32_t>(block_ - 1),
                       static_cast<uint32_t>(produced));
    }
    return RC_OK;
  }

  // Hands n decoded bytes from `begin` on to `put`(offset in the entry,
  // bytes, count), a block at a time.
  template <class Put>
  rc_t copy_out(uint64_t begin, uint64_t n, Put put) {
    ahead_len_ = 0;  // the buffer serves the copy now
    for (uint64_t done = 0; done < n;) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof buffer_, n - done));
      uint32_t got = 0;
      rc_t r = io::SeekRead(output_file_, &got, begin + done, buffer_, want);
      if (failed(r)) return r;
      if (got != want) return RC_OUTSIDE_OBJECT;
      if (failed(r = put(done, buffer_, got))) return r;
      done += got;
    }
    return RC_OK;
  }

  hOBJ self_;
  const cab::Archive& archive_;
  std::vector<hOBJ> streams_;  // of the volumes
  // The stack of the open folder.
  std::vector<cab::Archive::Piece> chain_;
  uint16_t method_ = 0;
  cab::FolderPlan plan_;
  void* window_ = nullptr;  // MSZIP's history
  hOBJ decoder_ = nullptr;
  hOBJ output_file_ = nullptr;  // staged: the folder output
  hOBJ file_writer_ = nullptr;  // and a SeqIO on it
  hOBJ output_ = nullptr;       // the decoder's destination, the consumed writer of sink_
  hOBJ folder_input_ = nullptr;
  hOBJ input_ = nullptr;
  bool streaming_ = false;  // the consumer hands the bytes to the reader of an entry
  Sink sink_;
  // Streaming: where the block being decoded goes.  The reader's buffer
  // takes the folder's bytes [target_at_, target_at_ + target_room_); the
  // bytes of the block placed there (pending until the block is whole), and
  // of the last whole block; the folder offset of the next byte to come.
  uint8_t* target_ = nullptr;
  uint64_t target_at_ = 0;
  uint32_t target_room_ = 0;
  uint32_t pending_placed_ = 0;
  uint32_t placed_ = 0;
  uint64_t sink_at_ = 0;
  // The decoded bytes [position_ - carry_left(), position_) not yet handed
  // out, or staged not yet in the file: carry_[carry_head_, carry_len_).
  uint32_t carry_head_ = 0;
  uint32_t carry_len_ = 0;
  uint8_t carry_[UINT16_MAX];  // a block's output at most
  // Staged: the file holds the folder's bytes [0, kept_) (and the carry the
  // rest, up to position_); a request has it take them up to keep_to_.
  // What was written into the folder output files, all told.
  uint64_t kept_ = 0;
  uint64_t keep_to_ = kKeepAll;
  uint64_t written_ = 0;
  // How far it got.
  size_t block_ = 0;
  uint64_t position_ = 0;             // decoded bytes of the folder
  uint64_t damaged_at_ = UINT64_MAX;  // decoded offset from which the folder is damaged
  rc_t failure_ = RC_OK;              // why decoding stopped for good, when a stream failed
  bool done_ = false;                 // no further block
  // The pieces of blocks read ahead, for their checksums: buffer_[0,
  // ahead_len_) holds the bytes of volume ahead_volume_ from ahead_at_ on.
  uint32_t ahead_volume_ = 0;
  uint64_t ahead_at_ = 0;
  uint32_t ahead_len_ = 0;
  // Pieces read ahead; a block of an entry on its way out.
  uint8_t buffer_[std::max<uint32_t>(kCopyBlock, UINT16_MAX)];
  // What each folder's blocks take (its first piece: volume, folder), as
  // far as known.
  std::map<std::pair<uint32_t, uint16_t>, FolderTaken> taken_;
};

// ------------------------------------------------------------ object data

struct State {
  hOBJ self = nullptr;
  hOBJ parent = nullptr;
  hOBJ enumerator = nullptr;
  // The enumerator is the native one of the parent file's directory: set
  // members are the files beside it, and named by their paths.  Then the
  // parent's path, its directory (with the "/") and its identity before
  // it was read, for the set memory.
  bool beside_files = false;
  std::string path;
  std::string dir;
  FileIdentity identity;
  std::unique_ptr<codec::IoSource> source;
  std::unique_ptr<cab::Archive> archive;
  std::unique_ptr<FolderStack> folders;  // the decoding state, over the archive
  // Opened from a member of a set that this process read before, as it was
  // then (recall_set): the name of the file that holds the set's first
  // entry, the one answer given without the set, which is read at the first
  // question that needs more (read_set_now).  Empty once it is read.
  std::string first_file;
  // Read alone: a member of a set past the reach of the set's reading.
  bool alone = false;
  ~State() {
    folders.reset();
    archive.reset();  // closes the members it opened
    if (enumerator) CloseObject(enumerator);
  }
};

struct Data {
  uint32_t io_tag;       // PROP_IO_TAG
  uint32_t flag_1000;    // PROP_FLAG_1000
  uint8_t io_flag_1004;  // PROP_IO_FLAG_1004
  uint8_t pad;
  uint16_t word_1002;    // 0x20301002, stays 0
  uint32_t open_mode;    // PROP_OPEN_MODE
  uint32_t access_mode;  // PROP_ACCESS_MODE
  uint32_t set_mode;     // read as a set of several cabinet files
  uint32_t walk_back;    // PROP_WALK_BACK
  uint32_t damaged;      // PROP_ARCHIVE_DAMAGED
  uint32_t io_flags;     // PROP_IO_FLAGS
  uint64_t current;      // current index
  uint64_t selected;     // PROP_CURRENT_ENTRY
  uint64_t fingerprint;  // PROP_ARCHIVE_FINGERPRINT
  State* st;
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// The clock of the rebuild for the date of written entries.
vxm::RebuildClock g_clock;

cab::DosDateTime rebuild_time() { return g_clock.read_as({.year = 1980}, &cab::dos_datetime); }

// ------------------------------------------------------------ set members

// The enumerator that opens files beside the parent stream, or none;
// *beside tells that the members it opens are the files beside the parent,
// a native file, and named by their paths as it is.
hOBJ find_enumerator(hOBJ h, hOBJ parent, bool* beside) {
  *beside = false;
  const bool native = GetDwordProperty(parent, PROP_OBJECT_PID) == PID_NATIVE_FILES;
  auto placed = [&](hOBJ e, hOBJ on) {
    if (failed(objptr::Method9(e, on))) return false;
    *beside = native && on == parent && GetDwordProperty(e, PROP_OBJECT_PID) == PID_NATIVE_FILES;
    return true;
  };
  hOBJ out = nullptr;
  if (hOBJ space = FindAncestor(parent, IID_OBJECT_SPACE)) {
    for (hOBJ s = parent; s; s = FindAncestor(s, IID_IO))
      if (succeeded(objspace::OpenEnumerator(space, &out, s)) && out) return out;
    return nullptr;
  }
  if (hOBJ ptr = FindAncestor(parent, IID_OBJPTR)) {
    if (failed(objptr::Clone(ptr, &out)) || !out) return nullptr;
    for (hOBJ s = parent; s; s = FindAncestor(s, IID_IO))
      if (placed(out, s)) return out;
    CloseObject(out);
    return nullptr;
  }
  if (native) {
    if (failed(CreateReadyChild(h, &out, IID_OBJPTR, PID_NATIVE_FILES)) || !out) return nullptr;
    if (placed(out, parent)) return out;
    CloseObject(out);
  }
  return nullptr;
}

// Opens a member read-only by its plain name (the core has reduced it), or a
// file of the same name in another case.  A member beside the parent in
// `dir` gets its path and its identity, taken before it is opened.
rc_t open_member(hOBJ h, hOBJ enumerator, const std::string& dir, const std::string& name,
                 std::unique_ptr<cab::Source>* out) {
  hOBJ text = nullptr;
  rc_t r = CreateReadyChild(h, &text, IID_STRING);
  if (failed(r)) return r;
  hOBJ io = nullptr;
  std::string path = dir.empty() ? std::string() : dir + name;
  FileIdentity identity = FileIdentity::of(path);
  r = str::AssignFromBuffer(text, 0, name.c_str(), static_cast<uint32_t>(name.size()), CP_SYSTEM, 0);
  if (succeeded(r)) r = objptr::IOCreate(enumerator, &io, text, io::ACCESS_READ, io::OPEN_EXISTING_READ);
  CloseObject(text);
  if (failed(r) || !io) {
    io = nullptr;
    objptr::Reset(enumerator);
    for (int k = 0; k < kMaxListing && objptr::Next(enumerator) == RC_OK; ++k) {
      char listed[4096];
      uint32_t got = 0;
      if (failed(GetStringProperty(enumerator, &got, PROP_NAME, listed, sizeof listed, CP_SYSTEM))) continue;
      listed[sizeof listed - 1] = 0;
      if (!cab::same_member_name(listed, name) || cab::sibling_name(listed) != listed) continue;
      path = dir.empty() ? std::string() : dir + listed;
      identity = FileIdentity::of(path);
      if (failed(objptr::IOCreate(enumerator, &io, nullptr, io::ACCESS_READ, io::OPEN_EXISTING_READ))) io = nullptr;
      break;
    }
  }
  if (!io) return RC_OPEN_FAILED;
  out->reset(new (std::nothrow) MemberSource(io, std::move(path), identity));
  if (!*out) {
    CloseObject(io);
    return RC_NO_MEMORY;
  }
  return RC_OK;
}

std::string stream_name(hOBJ io) {
  char buf[4096];
  uint32_t got = 0;
  if (failed(GetStringProperty(io, &got, PROP_NAME, buf, sizeof buf, CP_SYSTEM))) return {};
  buf[sizeof buf - 1] = 0;
  return buf;
}

// A name property of a stream as it answers it (PROP_NAME, as the volume
// name of an entry forwards it; PROP_FULL_NAME); empty when it has none.
std::string name_property(hOBJ io, uint32_t id) {
  char buf[4096];
  uint32_t got = 0;
  if (failed(GetProperty(io, &got, id, buf, sizeof buf)) || got == 0 || got > sizeof buf) return {};
  return std::string(buf, strnlen(buf, got));
}

// The stream of volume `v`: the parent for the opened cabinet, else the
// member opened through the enumerator.
hOBJ volume_stream(const State* st, size_t v) {
  const cab::Archive& a = *st->archive;
  return v == a.prepended() ? st->parent : static_cast<MemberSource*>(a.volumes()[v].src)->io();
}

rc_t digest_fingerprint(hOBJ md5, const std::vector<uint8_t>& bytes, uint64_t* out) {
  uint8_t digest[32] = {};
  rc_t r = hash::Reset(md5);
  if (succeeded(r)) r = hash::Update(md5, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (succeeded(r)) r = hash::GetHash(md5, digest, 16);
  if (failed(r)) return r;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(digest[i] ^ digest[i + 8]) << (8 * i);
  *out = v;
  return RC_OK;
}

// ------------------------------------------------------------------ hooks

rc_t detect_hook(hOBJ candidate) {
  codec::IoSource src(candidate);
  return cab::detect(src) ? RC_OK : RC_NOT_THIS_FORMAT;
}

rc_t close_hook(hOBJ h) { return vxm::delete_state<Data>(h); }

// An answer that stops the work ends it.
int32_t progress_to(hOBJ target, hOBJ sender) {
  return vxm::progress_tick(target, sender) == RC_STOP ? RC_STOP : RC_OK;
}

void mark_damaged(hOBJ h);

rc_t read_set_now(hOBJ h);

// Looks through the bytes after the declared size of each member not
// searched yet for another cabinet, which marks the archive damaged; each
// piece read is a progress tick to the parent stream, as the decoders'
// reads of the entries are.  RC_STOP when an answer stops it (the members
// left are searched at the next call).
rc_t search_tails(hOBJ h) {
  rc_t r = read_set_now(h);
  if (failed(r)) return r;
  State* st = data_of(h)->st;
  if (!st || !st->archive || st->archive->tails_searched()) return RC_OK;
  const hOBJ parent = st->parent;
  r = st->archive->search_tails([parent, h] { return progress_to(parent, h); });
  if (st->archive->cut()) mark_damaged(h);
  return r;
}

// The sets this process has read whole (vx/set_memory.h), for every reader
// of the process.  Emptied when the plug-in is registered with a kernel.
SetMemory& kept_sets() {
  static SetMemory kept;
  return kept;
}

// The file beside the parent that a cabinet names as a neighbour (`flag`
// set, the name a plain one); empty when it names none.
std::string neighbour_file(const State* st, const cab::Cabinet& c, uint16_t flag, const std::string& stored) {
  if (!(c.h.flags & flag)) return {};
  const std::string name = cab::sibling_name(stored);
  return name.empty() ? std::string() : st->dir + name;
}

// Keeps the set just read for openings from its other members, when every
// member is a file beside the parent and an opening from any of them would
// read the same set; otherwise what was kept of its members goes, since
// this reading supersedes it, and so it does for a cabinet of a set read
// as a single one.  A member read alone is kept by the memory itself.
void remember_set(const State* st) {
  const cab::Archive& a = *st->archive;
  if (!st->beside_files || st->alone) return;
  if (!a.is_set()) {
    kept_sets().forget({st->path});
    return;
  }
  std::vector<SetMemory::Member> members;
  for (size_t v = 0; v < a.volumes().size(); ++v) {
    const hOBJ io = volume_stream(st, v);
    SetMemory::Member m{name_property(io, PROP_FULL_NAME), cab::cabinet_digest(a.volumes()[v].cab), {}};
    if (m.file.empty()) return;
    // The member's path as its identity was taken; else it is not kept.
    const auto* src = v == a.prepended() ? nullptr : static_cast<const MemberSource*>(a.volumes()[v].src);
    if ((src ? src->path() : st->path) == m.file) m.identity = src ? src->identity() : st->identity;
    members.push_back(std::move(m));
  }
  const bool keep = !a.entries().empty() && cab::reads_alike_from_each_volume(a);
  const size_t first = keep ? a.entries().front().volume : 0;
  const std::string first_name = keep ? name_property(volume_stream(st, first), PROP_NAME) : std::string();
  std::vector<std::string> files;
  for (const SetMemory::Member& m : members) files.push_back(m.file);
  if (first_name.empty()) {
    kept_sets().forget(files);
    return;
  }
  SetMemory::Reading kept;
  kept.members = std::move(members);
  kept.first = first;
  kept.first_name = first_name;
  if (cab::cut_at_bound(a)) {
    const cab::Cabinet& last = a.volumes().back().cab;
    kept.beyond = neighbour_file(st, last, cab::kFlagNext, last.next_name);
  }
  kept_sets().remember(std::move(kept));
}

// The parent's path, directory and identity, before anything of it is read.
// The file at the path is the parent's only while it is as large as the
// parent: else it was replaced since it was opened, and no identity is kept.
void take_identity(State* st) {
  st->path = name_property(st->parent, PROP_FULL_NAME);
  st->dir = st->path.substr(0, st->path.rfind('/') + 1);
  uint64_t size = 0;
  st->identity = FileIdentity::of_opened(st->path, succeeded(st->source->size(&size)) ? size : ~uint64_t{0});
}

// What the memory answers for an opening of a file beside the other members
// of its set (vx/set_memory.h), its own cabinet read into *own: that the set
// is scanned from the file that holds its first entry, which is kept for
// the answer, that the cabinet is to be read alone, or that the set is to
// be read.
SetMemory::Answer recall_set(State* st, cab::Cabinet* own) {
  if (!st->beside_files || st->path.empty() || !kept_sets().knows(st->path)) return SetMemory::Answer::kRead;
  cab::Cabinet c;
  if (cab::read_cabinet(*st->source, &c) < 0) return SetMemory::Answer::kRead;
  const SetMemory::Recalled got = kept_sets().recall({st->path, cab::cabinet_digest(c), st->identity},
                                                     neighbour_file(st, c, cab::kFlagPrevious, c.previous_name),
                                                     neighbour_file(st, c, cab::kFlagNext, c.next_name));
  if (got.answer == SetMemory::Answer::kScannedFrom) st->first_file = got.first_name;
  *own = std::move(c);
  return got.answer;
}

// How an opening reads the archive: the set walking back to its first
// cabinet, the set from the parent on, or the parent's cabinet alone.
enum class ReadMode { kWholeSet, kForward, kAlone };

// Read alone, a member of a set is damaged where a file of it goes on from
// or into a neighbour: that file's part here is not listed.  What else it
// names of its neighbours is no damage of its own.
bool cuts_a_file(const cab::Archive& a) {
  const cab::Cabinet& c = a.volumes().front().cab;
  return std::any_of(c.files.begin(), c.files.end(), [&c](const cab::FileRecord& rec) {
    const cab::Placement p = cab::place(c, rec);
    return p.starts_before || p.goes_on;
  });
}

// Reads the archive (or set) from the parent stream as `mode` says.  A set
// whose first cabinet lies further back than a reading can walk (the bound
// on members) is read from no cabinet that reaches the parent: the parent
// is read alone.
rc_t read_archive(hOBJ h, ReadMode mode) {
  Data* d = data_of(h);
  State* st = d->st;
  st->first_file.clear();
  st->folders.reset();
  st->archive.reset(new (std::nothrow) cab::Archive);
  if (!st->archive) return RC_NO_MEMORY;
  cab::Opener opener;
  if (st->enumerator && mode != ReadMode::kAlone) {
    hOBJ en = st->enumerator;
    const std::string dir = st->beside_files ? st->dir : std::string();
    opener = [h, en, dir](const std::string& name, std::unique_ptr<cab::Source>* out) {
      return open_member(h, en, dir, name, out);
    };
  }
  rc_t r =
      st->archive->open(*st->source, stream_name(st->parent), opener ? &opener : nullptr, mode == ReadMode::kWholeSet);
  if (failed(r)) {
    st->archive.reset();
    return r;
  }
  if (mode == ReadMode::kWholeSet && cab::short_of_first(*st->archive)) return read_archive(h, ReadMode::kAlone);
  st->alone = mode == ReadMode::kAlone;
  // A set keeps flags word 1 (it is never rebuilt), but only a set with
  // members missing, a cabinet whose records or blocks are cut short, or a
  // record continued from or into a cabinet that does not hold its rest is
  // damaged: a whole set reads as it was written.  A member read alone is
  // a set's, and damaged where it cuts a file.
  const cab::Archive& a = *st->archive;
  d->set_mode = a.is_set() || st->alone ? 1 : 0;
  if (d->set_mode) d->io_flags = 1;
  const bool missing = st->alone ? cuts_a_file(a) : a.incomplete();
  if (missing || a.cut() || a.stray() || a.other_version()) {
    d->damaged = 1;
    d->io_flags = 1;
  }
  // A folder of a compression type that the format does not have, which no
  // entry of it can be read from.
  if (a.bad_compression()) mark_damaged(h);
  std::vector<hOBJ> streams;
  for (size_t v = 0; v < a.volumes().size(); ++v) streams.push_back(volume_stream(st, v));
  st->folders.reset(new (std::nothrow) FolderStack(h, a, std::move(streams)));
  if (!st->folders) {
    st->archive.reset();
    return RC_NO_MEMORY;
  }
  remember_set(st);
  // The members' tails are searched now when the set is read from this
  // cabinet, the one that holds its first entry (a stop ends the opening);
  // from a later member only once its damage is asked for.  A scan of a
  // directory, which scans the set from its first cabinet and only names
  // the set's other members, so reads each tail once.
  if (a.entries().empty() || a.entries().front().volume == a.prepended()) return search_tails(h);
  return RC_OK;
}

// The set of an opening that answered from memory, read now as the opening
// would have read it; RC_OK at once where there is nothing to read.
rc_t read_set_now(hOBJ h) {
  State* st = data_of(h)->st;
  return st && !st->first_file.empty() ? read_archive(h, ReadMode::kWholeSet) : RC_OK;
}

rc_t init_hook(hOBJ h) {
  Data* d = data_of(h);
  std::memset(d, 0, sizeof *d);
  d->walk_back = 1;
  d->io_flags = 0x49F;
  d->selected = kNoSelection;
  d->fingerprint = ~uint64_t{0};
  hOBJ parent = vxm::reader_io(h, d);
  if (!parent) return RC_NOT_OPEN;
  std::unique_ptr<State> st(new (std::nothrow) State);
  if (!st) return RC_NO_MEMORY;
  st->self = h;
  st->parent = parent;
  st->source.reset(new (std::nothrow) codec::IoSource(parent));
  if (!st->source) return RC_NO_MEMORY;
  st->enumerator = find_enumerator(h, parent, &st->beside_files);
  if (st->beside_files) take_identity(st.get());
  d->st = st.release();
  cab::Cabinet own;
  const SetMemory::Answer recalled = recall_set(d->st, &own);
  rc_t r = recalled == SetMemory::Answer::kScannedFrom
               ? RC_OK
               : read_archive(h, recalled == SetMemory::Answer::kAlone ? ReadMode::kAlone : ReadMode::kWholeSet);
  if (failed(r)) {
    close_hook(h);
    return r;
  }
  hOBJ md5 = nullptr;
  r = CreateReadyChild(h, &md5, IID_HASH, PID_DIGESTER);
  if (failed(r)) {
    close_hook(h);
    return r;
  }
  // The fingerprint is the opened cabinet's own.
  const cab::Archive* a = d->st->archive.get();
  r = digest_fingerprint(md5, cab::fingerprint_data(a ? a->volumes()[a->prepended()].cab : own), &d->fingerprint);
  CloseObject(md5);
  if (failed(r)) {
    d->fingerprint = ~uint64_t{0};
    close_hook(h);
    return r;
  }
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  State* st = d->st;
  if (!st) return RC_NOT_READY;
  // The creator may have turned the walk back off: read the set again.
  if (!d->walk_back) {
    rc_t r = read_archive(h, st->alone ? ReadMode::kAlone : ReadMode::kForward);
    if (failed(r)) return r;
  }
  hOBJ space = FindAncestor(h, IID_OBJECT_SPACE);
  if (!space) return RC_OK;
  rc_t r = read_set_now(h);
  if (failed(r)) return r;
  hOBJ md5 = nullptr;
  if (succeeded(CreateReadyChild(h, &md5, IID_HASH, PID_DIGESTER))) {
    const cab::Archive& a = *st->archive;
    for (size_t v = 0; v < a.volumes().size(); ++v) {
      uint64_t fp = 0;
      if (failed(digest_fingerprint(md5, a.fingerprint_data(v), &fp))) continue;
      uint32_t size = 8;
      SendMessage(space, MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERY, volume_stream(st, v), &fp, &size);
    }
    CloseObject(md5);
  }
  if (st->archive->incomplete())
    SendMessage(space, MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERIES_DONE, nullptr, nullptr, nullptr);
  return RC_OK;
}

// ---------------------------------------------------------------- methods

size_t listed(hOBJ h) {
  State* st = data_of(h)->st;
  return st && st->archive ? st->archive->entries().size() : 0;
}

rc_t m_reset(hOBJ h) {
  Data* d = data_of(h);
  d->current = 0;
  d->selected = kNoSelection;
  return RC_OK;
}

rc_t m_next(hOBJ h, uint64_t* out, uint64_t prev) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = 0;
  if (rc_t r = read_set_now(h); failed(r)) return r;
  if (prev <= UINT32_MAX && prev < listed(h)) {
    data_of(h)->current = prev;
    *out = prev + 1;
    return RC_OK;
  }
  *out = 0;
  return RC_END_OF_LIST;
}

rc_t m_set_current(hOBJ h, uint64_t id) {
  data_of(h)->current = id ? id - 1 : 0;
  return RC_OK;
}

// An entry read as it is decoded ended damaged, or the archive is.
void mark_damaged(hOBJ h) {
  data_of(h)->damaged = 1;
  data_of(h)->io_flags = 1;
}

rc_t m_create_entry_io(hOBJ h, hOBJ* out, uint64_t id, hOBJ requester) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = nullptr;
  if (rc_t r = read_set_now(h); failed(r)) return r;
  Data* d = data_of(h);
  State* st = d->st;
  if (!st || !st->folders) return RC_NOT_OPEN;
  if (id == 0 || id > listed(h)) return RC_OPEN_FAILED;
  // A damaged entry is handed out with the part that could be decoded, so
  // that it can still be scanned; the result says it is not whole (read in
  // order, the stream's end says it).
  const auto index = static_cast<size_t>(id - 1);
  rc_t r = archiver::reads_in_order(requester) ? st->folders->open_streamed(index, &mark_damaged, out)
                                               : st->folders->open_entry(index, requester, out);
  if (failed(r) || r == cab::kEntryDamaged) mark_damaged(h);
  return r;
}

// The engine's change list seen through the core's interface.
rc_t m_rebuild(hOBJ h, hOBJ changes, hOBJ destination) {
  if (rc_t r = read_set_now(h); failed(r)) return r;
  Data* d = data_of(h);
  State* st = d->st;
  if (!st || !st->folders) return RC_NOT_OPEN;
  if (d->set_mode) return RC_NO_METHOD;
  if (!changes || !destination) return RC_BAD_ARGUMENT;
  // Replacement and added streams stay the change list's (its owner closes
  // them), as with the other readers.
  cab::ChangeFn change = [&](uint64_t id) {
    cab::Change c;
    const vxm::ListedChange listed = vxm::listed_change(changes, id);
    if (listed.deleted) {
      c.kind = cab::Change::kDelete;
    } else if (listed.replacement) {
      c.kind = cab::Change::kReplace;
      c.replacement = std::make_unique<codec::IoSource>(listed.replacement);
    }
    return c;
  };
  std::vector<cab::NewEntry> added;
  uint32_t cookie = 0;
  for (rc_t r = changelist::First(changes, &cookie); r == RC_OK; r = changelist::Next(changes, &cookie)) {
    hOBJ stream = nullptr;
    rc_t g = changelist::GetAdded(changes, &stream, cookie);
    if (failed(g)) return g;
    if (!stream) return RC_OPEN_FAILED;
    char name[4097] = {};
    uint32_t got = 0;
    g = GetStringProperty(stream, &got, PROP_NAME, name, sizeof name - 1, CP_SYSTEM);
    if (failed(g)) return g;
    added.push_back({std::string(name, strnlen(name, sizeof name - 1)), std::make_unique<codec::IoSource>(stream)});
  }
  hOBJ staging_io = nullptr;
  rc_t r = make_temp(h, &staging_io);
  if (failed(r)) return r;
  TempStaging staging(staging_io);
  codec::IoRandomSink dest(destination);
  r = cab::rebuild(*st->archive, *st->folders, change, added, rebuild_time(), staging, dest);
  CloseObject(staging_io);
  if (failed(r)) return r;
  return io::Flush(destination);
}

// ------------------------------------------------------------- properties

// One property read.  Every read, whatever it asks, uses the selection
// once: the entry it refers to is the selection, or the current one.
struct Read {
  using Entry = cab::Entry;
  hOBJ h;
  Data* d;
  State* st;
  uint64_t selected;
  explicit Read(hOBJ self) : h(self), d(data_of(self)), st(d->st), selected(d->selected) { d->selected = kNoSelection; }
  rc_t begin() { return st && (st->archive || !st->first_file.empty()) ? RC_OK : RC_NOT_OPEN; }
  uint64_t index() const { return selected != kNoSelection && selected != 0 ? selected - 1 : d->current; }
  rc_t entry(const Entry** e) {
    rc_t r = read_set_now(h);
    if (failed(r)) return r;
    if (!st->archive) return RC_NOT_OPEN;
    const auto& entries = st->archive->entries();
    const uint64_t index = this->index();
    if (index >= entries.size()) return RC_NO_MATCH;
    *e = &entries[static_cast<size_t>(index)];
    return RC_OK;
  }
};
using Row = vxm::CrateRow<Read>;
using vxm::PropReply;

// The buffer a size query of a name asks for.
constexpr uint32_t kNameSize = 260;

rc_t get_name(Read&, const cab::Entry& e, const PropReply& out) { return out.text(cab::entry_name(e.rec)); }
// Names carry their folders: the path is always empty.
rc_t get_path(Read&, const cab::Entry&, const PropReply& out) { return out.text(""); }
rc_t get_size(Read&, const cab::Entry& e, const PropReply& out) { return out.u64(e.rec.size); }
rc_t get_attributes(Read&, const cab::Entry& e, const PropReply& out) { return out.u32(e.rec.attributes); }
// The entry's content (framework/ids.h): the data blocks of the opened
// cabinet that its bytes decode from, as far as its folder's stream takes
// them (FolderStack::content).
rc_t get_range(Read& r, const cab::Entry&, const PropReply& out) {
  if (!r.st->folders) return out.fail(RC_NOT_OPEN);
  std::vector<vxm::ByteSpan> spans;
  const rc_t c = r.st->folders->content(static_cast<size_t>(r.index()), &spans);
  return failed(c) ? out.fail(c) : vxm::packed_ranges(out, spans);
}
rc_t get_fingerprint(Read& r, const PropReply& out) { return out.u64(r.d->fingerprint); }
// The damage flag and the flags word, once the members' tails are searched.
rc_t get_damaged(Read& r, const PropReply& out) {
  const rc_t s = search_tails(r.h);
  return failed(s) ? out.fail(s) : out.u32(r.d->damaged);
}
rc_t get_io_flags(Read& r, const PropReply& out) {
  const rc_t s = search_tails(r.h);
  return failed(s) ? out.fail(s) : out.u32(r.d->io_flags);
}
// The name of the file that holds the entry, as its stream gives it.  An
// opening answered from memory knows it for the first entry without the set.
rc_t get_volume_name(Read& r, const PropReply& out) {
  if (!r.st->first_file.empty() && r.index() == 0) return out.text(r.st->first_file);
  const cab::Entry* e = nullptr;
  const rc_t s = r.entry(&e);
  if (s != RC_OK) return out.fail(s);
  if (r.st->archive->volumes().size() < 2) return out.fail(RC_PROP_UNAVAILABLE);
  return out.forward(volume_stream(r.st, e->volume), PROP_NAME);
}

// The whole table, in the registration row's order: interface version 2,
// the reader constants (flags 1001 and 1011 set, unlike the other readers'),
// the codepages last.  A size query of the volume name is answered 0: its
// size is that of the holding stream's name.
const auto kCodepage = static_cast<uint32_t>(CP_SYSTEM);
const std::array kRows{
    Row::constant(PROP_IFACE_VERSION, 2),
    Row{vxm::description_row("CAB")},
    Row::constant(vxm::PROP_CRATE_FLAG_1001, 1),
    Row::constant(vxm::PROP_CRATE_LIMIT_1000, 260),
    Row::constant(vxm::PROP_CRATE_FLAG_1011, 1),
    Row::constant(vxm::PROP_CRATE_0049, 1),
    Row::read(PROP_IO_FLAGS, 4, &get_io_flags),
    Row::read(PROP_ARCHIVE_DAMAGED, 4, &get_damaged),
    Row::entry_read(PROP_NAME, kNameSize, &get_name),
    Row::entry_read(PROP_PATH, kNameSize, &get_path),
    Row::entry_read(PROP_FULL_NAME, kNameSize, &get_name),
    Row::entry_read(PROP_SIZE, 8, &get_size),
    Row::field(PROP_IO_TAG, offsetof(Data, io_tag), 4, PM_READ),
    Row::field(PROP_FLAG_1000, offsetof(Data, flag_1000), 4, PM_RW),
    Row::field(PROP_IO_FLAG_1004, offsetof(Data, io_flag_1004), 1, PM_RW),
    Row::field(PROP_CRATE_WORD_1002, offsetof(Data, word_1002), 2, PM_READ),
    Row::field(PROP_OPEN_MODE, offsetof(Data, open_mode), 4, PM_RW),
    Row::field(PROP_ACCESS_MODE, offsetof(Data, access_mode), 4, PM_RW),
    Row::entry_read(PROP_ENTRY_ATTRIBUTES, 4, &get_attributes),
    Row::read(PROP_ARCHIVE_FINGERPRINT, 8, &get_fingerprint),
    Row::read(PROP_ENTRY_VOLUME_NAME, 0, &get_volume_name),
    Row::entry_read(PROP_ENTRY_PACKED_RANGE, 16, &get_range),
    Row::field(PROP_CURRENT_ENTRY, offsetof(Data, selected), 8, PM_WRITE),
    Row::field(PROP_WALK_BACK, offsetof(Data, walk_back), 4, PM_RW),
    Row::constant(PROP_NAME_CODEPAGE, kCodepage),
    Row::constant(PROP_PATH_CODEPAGE, kCodepage),
    Row::constant(PROP_FULL_NAME_CODEPAGE, kCodepage),
};
static_assert(std::tuple_size_v<decltype(kRows)> == 27);

// The registration row fixes the data size at 148 bytes.
constexpr vxm::CrateRegistration kRegistration{
    .pid = PID_CAB, .version = 2, .vid = 65, .data_size = vxm::fixed_data_size<Data, 148>()};

rc_t register_cab(hOBJ root) {
  kept_sets().clear();
  static const HookTable hooks{
      .detect = &detect_hook, .init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  using Methods = vxm::crate_methods<&m_reset, &m_next, &m_create_entry_io, &m_set_current, &m_rebuild>;
  static const auto props = vxm::crate_rows<kRows>();
  return vxm::register_crate(root, kRegistration, &hooks, Methods::table(), props, &g_clock, PID_GENERIC);
}

}  // namespace

// No level-300 text: a failed registration or import resolution returns 0 alone.
VXM_COMMON_ENTRY(register_cab)
