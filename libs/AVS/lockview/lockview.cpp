// lockview: a read-only IO window onto a range of a base stream that holds
// an entry encrypted with the traditional PKWARE encryption; reads deliver
// the plain data after the 12-byte encryption header.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "vx/zipcrypto.h"
#include "vxm/describe.h"

namespace {

using namespace vx;
using vx::zipcrypto::Keys;

// Serves decrypted reads over an encrypted range by keeping one running cipher state per object
// and moving it to wherever a read starts. Properties fill Data first; finish_init_hook then reads
// the 12 header bytes, tests the password and shrinks the range to the data alone. From then on
// m_seek_read restarts or advances the keys as the offset demands, so reads share and change
// key_pos and keys. A rejected password does not block reads; it shows in bad_password, and
// setting a new password tests it at once.
constexpr rc_t RC_BAD_PASSWORD = 0x1F620001;  // not a failure: the password was not accepted
constexpr uint32_t kText = 8192;
// Held by bad_password until finish_init_hook runs; text_set takes it to mean that the header has
// not been read yet.
constexpr uint32_t kNotComplete = 0xFFFFFFFFu;

struct Data {
  char name[kText];
  char path[kText];
  // Counts from the encryption header while properties are being set, and from the first data byte
  // once finish_init_hook has moved it by 12.
  uint64_t range_offset;  // PROP_RANGE_OFFSET
  uint64_t range_size;    // PROP_RANGE_SIZE
  hOBJ base;              // PROP_RANGE_BASE
  hOBJ name_source;       // PROP_RANGE_NAME_SOURCE
  uint32_t access_mode;
  uint32_t open_mode;
  char* password;  // own copy, zero-terminated, wiped when replaced or closed
  uint32_t password_len;
  uint32_t bad_password;  // PROP_LOCK_BAD_PASSWORD
  uint32_t crc;           // PROP_LOCK_CRC
  uint16_t date;          // PROP_LOCK_DATE
  uint16_t time;          // PROP_LOCK_TIME
  uint16_t flags;         // PROP_LOCK_FLAGS
  // Must always describe the state of keys: whatever decrypts or restarts them has to update this
  // too, or later reads come out garbled.
  uint64_t key_pos;       // data bytes the keys have passed
  Keys keys;
  // Kept for the object's life because each restart of the keys runs through these 12 bytes again,
  // without another read of the base.
  uint8_t header[12];  // the encryption header as read
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// Keys for data byte 0; true when the header's check byte matches.
bool start_keys(Data* d) {
  // With no password set this is an empty string, so a backward read still gets a defined key
  // state.
  std::string pw(d->password ? d->password : "", d->password ? d->password_len : 0);
  bool ok = zipcrypto::check_password(d->keys, pw, d->header, zipcrypto::check_byte(d->flags, d->time, d->crc));
  // The string is a second plain copy of the password, so it is cleared before its memory is
  // released.
  zipcrypto::secure_wipe(pw.data(), pw.size());
  d->key_pos = 0;
  return ok;
}

// Testing a password also leaves the keys at data byte 0, so a password changed between reads
// takes effect from the next read on.
void check(Data* d) { d->bad_password = d->password && start_keys(d) ? 0 : static_cast<uint32_t>(RC_BAD_PASSWORD); }

void drop_password(hOBJ h) {
  Data* d = data_of(h);
  if (d->password) {
    // The wipe needs the old length and must precede the release; clearing both fields afterwards
    // makes a second call harmless.
    zipcrypto::secure_wipe(d->password, d->password_len);
    FreeMemory(h, d->password);
  }
  d->password = nullptr;
  d->password_len = 0;
}

// ------------------------------------------------------------------ IO

rc_t m_seek_read(hOBJ h, uint32_t* done, uint64_t offset, void* buffer, uint32_t size) {
  uint32_t local = 0;
  if (!done) done = &local;
  *done = 0;
  Data* d = data_of(h);
  if (!d->base) return RC_NOT_READY;
  if (!buffer && size) return RC_BAD_ARGUMENT;
  if (offset >= d->range_size) return RC_END_OF_DATA;
  // Cuts the request at the range's end: 3000 bytes asked at offset 7777 of 10000 become 2223.
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, d->range_size - offset));
  // The cipher only runs forward, so going back means starting over from the header. The result is
  // ignored here, since the password's verdict is already recorded.
  if (d->key_pos > offset) start_keys(d);
  uint8_t scratch[1024];
  // Each key step depends on the plain byte before it, so skipped data must be read and decrypted
  // too. Going from key_pos 50 to 7777 passes 7727 bytes, eight rounds when the base fills each
  // request: seven of 1024 and one of 559.
  while (d->key_pos < offset) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof scratch, offset - d->key_pos));
    uint32_t got = 0;
    rc_t r = io::SeekRead(d->base, &got, d->range_offset + d->key_pos, scratch, want);
    if (failed(r)) return r;
    if (got == 0) return RC_OUTSIDE_OBJECT;  // the base ended: no endless wait for data
    got = std::min(got, want);
    d->keys.decrypt(scratch, got);
    // Counted per round, so if a later read fails the keys and key_pos still agree and the next
    // call can carry on from there.
    d->key_pos += got;
  }
  uint32_t got = 0;
  rc_t r = io::SeekRead(d->base, &got, d->range_offset + offset, buffer, n);
  if (succeeded(r)) {
    got = std::min(got, n);
    d->keys.decrypt(static_cast<uint8_t*>(buffer), got);
    // Advances by what was delivered, not by what was asked; after a short read the next
    // sequential offset needs no repositioning.
    d->key_pos = offset + got;
    *done = got;
  }
  return r;
}

rc_t m_seek_write(hOBJ, uint32_t* done, uint64_t, const void*, uint32_t) {
  if (done) *done = 0;
  return RC_REFUSED;
}
rc_t m_get_size(hOBJ h, uint64_t* size, uint32_t) {
  if (!size) return RC_BAD_ARGUMENT;
  *size = data_of(h)->range_size;
  return RC_OK;
}
rc_t m_set_size(hOBJ, uint64_t) { return RC_REFUSED; }
rc_t m_flush(hOBJ) { return RC_OK; }

// ---------------------------------------------------------------- hooks

rc_t init_hook(hOBJ h) {
  Data* d = data_of(h);
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  // Comes after the memset, which would otherwise overwrite what the constructor sets up.
  new (&d->keys) Keys();
  d->bad_password = kNotComplete;
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  // 13 is the 12-byte header plus at least one data byte.
  if (!d->base || d->range_size < 13) return RC_BAD_ARGUMENT;
  // Stands as the answer when no password is set; completion still succeeds, so one can be
  // supplied later.
  d->bad_password = static_cast<uint32_t>(RC_BAD_PASSWORD);
  uint32_t got = 0;
  rc_t r = io::SeekRead(d->base, &got, d->range_offset, d->header, 12);
  if (failed(r)) return r;
  if (got != 12) return RC_CORRUPT_DATA;
  if (d->password) check(d);
  // Moves past the header only after it was read at the old offset. A range of 10012 bytes becomes
  // 10000, which is also what m_get_size reports.
  d->range_offset += 12;
  d->range_size -= 12;
  d->access_mode = 0xF9;
  d->open_mode = 1;
  return RC_OK;
}

rc_t close_hook(hOBJ h) {
  Data* d = data_of(h);
  drop_password(h);
  d->keys.wipe();
  zipcrypto::secure_wipe(d->header, sizeof d->header);
  return RC_OK;
}

// ----------------------------------------------------------- properties

rc_t text_get(hOBJ h, uint32_t* out_size, uint32_t id, void* buffer, uint32_t size) {
  Data* d = data_of(h);
  // The password's exact size with its terminator, 7 for "Secret"; the other texts give the buffer
  // capacity instead of their real length.
  const uint32_t query_size = id == PROP_LOCK_PASSWORD ? d->password_len + 1 : kText;
  if (auto r = vxm::answer_without_value(out_size, buffer, size, query_size)) return *r;
  if (id == PROP_LOCK_PASSWORD) {
    if (!d->password) {
      put_size(out_size, 0);
      return RC_PROP_UNAVAILABLE;
    }
    return vxm::prop_get_value(out_size, buffer, size, d->password, d->password_len + 1);
  }
  if (id == PROP_FULL_NAME) {
    // Joins path and name with nothing between them, so a separator must already be part of the
    // path. "dir/" and "a.txt" need 4 + 5 + 1 = 10 bytes. The name source is not asked here.
    size_t lp = strnlen(d->path, kText), ln = strnlen(d->name, kText);
    if (size < lp + ln + 1) {
      put_size(out_size, 0);
      return RC_SMALL_BUFFER;
    }
    std::memcpy(buffer, d->path, lp);
    std::memcpy(static_cast<char*>(buffer) + lp, d->name, ln);
    static_cast<char*>(buffer)[lp + ln] = 0;
    put_size(out_size, static_cast<uint32_t>(lp + ln + 1));
    return RC_OK;
  }
  const char* own = id == PROP_NAME ? d->name : d->path;
  size_t len = strnlen(own, kText);
  if (len) return vxm::prop_get_value(out_size, buffer, size, own, static_cast<uint32_t>(len + 1));
  // An empty own text passes the same property id on to the name source, so setting a name or path
  // to "" brings that fallback back.
  if (d->name_source) return GetProperty(d->name_source, out_size, id, buffer, size);
  put_size(out_size, 0);
  return RC_BAD_ARGUMENT;
}

rc_t text_set(hOBJ h, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  Data* d = data_of(h);
  if (auto r = vxm::answer_without_value(out_size, buffer, size, kText)) return *r;
  // Stops at the first zero or at size, so text without a terminator is accepted whole.
  size_t len = strnlen(static_cast<const char*>(buffer), size);
  if (id == PROP_LOCK_PASSWORD) {
    if (len >= kText) {
      put_size(out_size, kText);
      return RC_SMALL_BUFFER;
    }
    void* copy = nullptr;
    // Allocated before the old password is dropped, so running out of memory leaves the previous
    // one in force.
    if (failed(AllocMemory(h, &copy, static_cast<uint32_t>(len + 1))) || !copy) {
      put_size(out_size, 0);
      return RC_NO_MEMORY;
    }
    drop_password(h);
    std::memcpy(copy, buffer, len);
    static_cast<char*>(copy)[len] = 0;
    d->password = static_cast<char*>(copy);
    d->password_len = static_cast<uint32_t>(len);
    // Before completion there is no header to test against; finish_init_hook makes the check then.
    if (d->bad_password != kNotComplete) check(d);
    put_size(out_size, static_cast<uint32_t>(len + 1));
    return RC_OK;
  }
  if (id == PROP_FULL_NAME) {
    put_size(out_size, 0);
    return RC_PROP_READ_ONLY;
  }
  // At most 8191 characters fit, leaving one byte for the terminator.
  if (len >= kText) {
    put_size(out_size, kText);
    return RC_SMALL_BUFFER;
  }
  char* own = id == PROP_NAME ? d->name : d->path;
  std::memcpy(own, buffer, len);
  own[len] = 0;
  put_size(out_size, static_cast<uint32_t>(len + 1));
  return RC_OK;
}

const char kDescription[] = "ZIP Encoded Streams Reader";

using Methods = vxm::io_methods<&m_seek_read, &m_seek_write, &m_get_size, &m_set_size, &m_flush>;

constexpr vxm::IoRegistration kRegistration{.pid = PID_LOCKVIEW,
                                            .version = 2,
                                            .vid = 65,
                                            .data_size = vxm::data_size_at_least<Data, 16476>(),
                                            .refused = nullptr};

rc_t register_lockview(hOBJ root) {
  static const HookTable hooks{.init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  constexpr uint32_t P = sizeof(void*);
  // Sizes in the field rows are written by hand and must match the member types in Data. These
  // rows name no function, so a new CRC, time or flags value is not tested by itself: start_keys
  // picks it up when it next runs, and bad_password changes only through check.
  static const PropEntry props[] = {
      vxm::version_row(2),
      vxm::description_row(kDescription),
      prop_const(PROP_IO_TAG, 0),
      prop_const(PROP_IO_FLAGS, 0x83),
      prop_fn(PROP_NAME, &text_get, &text_set),
      prop_fn(PROP_PATH, &text_get, &text_set),
      prop_fn(PROP_FULL_NAME, &text_get, nullptr),
      prop_field(PROP_ACCESS_MODE, offsetof(Data, access_mode), 4, PM_READ),
      prop_field(PROP_OPEN_MODE, offsetof(Data, open_mode), 4, PM_READ),
      prop_field(PROP_RANGE_OFFSET, offsetof(Data, range_offset), 8),
      prop_field(PROP_RANGE_SIZE, offsetof(Data, range_size), 8),
      prop_field(PROP_RANGE_BASE, offsetof(Data, base), P),
      prop_field(PROP_RANGE_NAME_SOURCE, offsetof(Data, name_source), P, PM_WRITE),
      prop_fn(PROP_LOCK_PASSWORD, &text_get, &text_set),
      prop_field(PROP_LOCK_CRC, offsetof(Data, crc), 4, PM_WRITE),
      prop_field(PROP_LOCK_DATE, offsetof(Data, date), 2, PM_WRITE),
      prop_field(PROP_LOCK_TIME, offsetof(Data, time), 2, PM_WRITE),
      prop_field(PROP_LOCK_FLAGS, offsetof(Data, flags), 2, PM_WRITE),
      prop_field(PROP_LOCK_BAD_PASSWORD, offsetof(Data, bad_password), 4, PM_READ),
  };
  // The registration row names 16476 bytes, counted with 32-bit handles; the
  // wider pointers of this platform need a little more.  No trace.
  return vxm::register_io(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

// lockview registers directly and writes no trace; the root stays kept at unload.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  // Any other reason is answered with success and does no work.
  if (reason != vxm::REASON_LOAD) return 1;
  vxm::set_module_root(root);
  rc_t r = register_lockview(root);
  // The caller gets the exact code here, while the return value only tells success (1) from
  // failure (0).
  if (result) *result = r;
  return succeeded(r) ? 1 : 0;
}
