#include "hostlink/DistributedNotificationCenter.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cassert>
#include <limits>
#include <vector>

#include "pagebook/HostProtocol.h"

namespace hostlink {
namespace {

using pagebook::protocol::kBusInterface;
using pagebook::protocol::kBusMember;
using pagebook::protocol::kBusObjectPath;
using pagebook::protocol::kBusSignature;
// Messages handled per turn of the bus queue before other tasks get one.
constexpr int kBatch = 256;

// Whether value can stand in a match rule. The bus daemon takes a
// backslash inside quotes literally and sd-bus as an escape, and neither
// accepts a quote inside quotes the way the other does: such values are
// left out of the rule and checked here instead.
bool fitsInRule(const std::string& value) {
  return value.find_first_of("'\\") == std::string::npos;
}

std::string matchRule(const std::string& name,
                      const std::optional<std::string>& object) {
  std::string rule = std::string("type='signal',interface='") + kBusInterface +
                     "',member='" + kBusMember + "'";
  if (fitsInRule(name)) rule += ",arg0='" + name + "'";
  if (object && fitsInRule(*object)) rule += ",arg1='" + *object + "'";
  return rule;
}

// Reads one integer of D-Bus type `type` as int64_t (the widest unsigned
// values are clamped).
std::optional<int64_t> readInteger(sd_bus_message* m, char type) {
  union {
    uint8_t y;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
  } v{};
  if (sd_bus_message_read_basic(m, type, &v) < 0) return std::nullopt;
  switch (type) {
    case 'y':
      return v.y;
    case 'n':
      return v.n;
    case 'q':
      return v.q;
    case 'i':
      return v.i;
    case 'u':
      return v.u;
    case 'x':
      return v.x;
    case 't':
      return v.t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(v.t);
  }
  return std::nullopt;
}

// Reads the variant the message is at into *value. False when the message
// is malformed; an entry of another type is skipped and *value stays
// empty.
bool readVariant(sd_bus_message* m, std::optional<DistributedValue>* value) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v') {
    return false;
  }
  if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return false;
  const std::string_view inner(contents);
  if (inner == "s") {
    const char* text = nullptr;
    if (sd_bus_message_read_basic(m, 's', &text) < 0) return false;
    *value = std::string(text);
  } else if (inner.size() == 1 && std::string_view("ynqiuxt").find(inner[0]) !=
                                      std::string_view::npos) {
    std::optional<int64_t> number = readInteger(m, inner[0]);
    if (!number) return false;
    *value = *number;
  } else if (sd_bus_message_skip(m, contents) < 0) {
    return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// The body of a notification signal, or nothing when it does not have the
// notification's shape.
std::optional<DistributedNotification> parse(sd_bus_message* m) {
  if (sd_bus_message_has_signature(m, kBusSignature) <= 0) return std::nullopt;
  const char* name = nullptr;
  const char* object = nullptr;
  if (sd_bus_message_read(m, "ss", &name, &object) < 0) return std::nullopt;
  DistributedNotification notice{name, object, {}};
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return std::nullopt;
  for (;;) {
    const int entered = sd_bus_message_enter_container(m, 'e', "sv");
    if (entered < 0) return std::nullopt;
    if (entered == 0) break;
    const char* key = nullptr;
    std::optional<DistributedValue> value;
    if (sd_bus_message_read_basic(m, 's', &key) < 0 ||
        !readVariant(m, &value) || sd_bus_message_exit_container(m) < 0) {
      return std::nullopt;
    }
    if (value) notice.userInfo.insert_or_assign(key, std::move(*value));
  }
  if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return notice;
}

// Appends one user-info entry as {sv}.
int appendEntry(sd_bus_message* m, const std::string& key,
                const DistributedValue& value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r < 0) return r;
  r = sd_bus_message_append_basic(m, 's', key.c_str());
  if (r < 0) return r;
  if (const auto* text = std::get_if<std::string>(&value)) {
    r = sd_bus_message_append(m, "v", "s", text->c_str());
  } else if (const auto* port = std::get_if<uint16_t>(&value)) {
    r = sd_bus_message_append(m, "v", "q", *port);
  } else {
    r = sd_bus_message_append(m, "v", "x", std::get<int64_t>(value));
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

}  // namespace

struct DistributedNotificationCenter::Match {
  std::string name;
  std::optional<std::string> object;
  Handler handler;
  sd_bus_slot* slot = nullptr;

  // The bus filters by the rule; this also covers what the rule left out.
  bool wants(const DistributedNotification& notice) const {
    return notice.name == name && (!object || notice.object == *object);
  }
};

// The connection and its matches; destroying it closes the descriptor, so
// it goes only once epoll no longer watches that descriptor.
struct DistributedNotificationCenter::Bus {
  sd_bus* bus = nullptr;
  std::vector<std::unique_ptr<Match>> matches;

  ~Bus() {
    for (auto& match : matches) sd_bus_slot_unref(match->slot);
    // Messages still queued (a port message just posted) leave first.
    sd_bus_flush_close_unref(bus);
  }
};

std::shared_ptr<DistributedNotificationCenter>
DistributedNotificationCenter::connectToSessionBus() {
  auto bus = std::make_unique<Bus>();
  if (sd_bus_open_user(&bus->bus) < 0) return nullptr;
  std::shared_ptr<DistributedNotificationCenter> center(
      new DistributedNotificationCenter());
  center->bus_ = std::move(bus);
  if (!center->startWatching()) return nullptr;
  return center;
}

DistributedNotificationCenter::DistributedNotificationCenter()
    : queue_(dispatch::SerialQueue::create("hostlink.bus")) {}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  // The last reference is gone, so no task of ours runs anywhere else.
  closeOnQueue();
}

bool DistributedNotificationCenter::startWatching() {
  const int fd = sd_bus_get_fd(bus_->bus);
  if (fd < 0) return false;
  source_ = dispatch::ReadinessSource::create(fd, dispatch::SourceKind::kRead,
                                              queue_);
  if (!source_) return false;
  std::weak_ptr<DistributedNotificationCenter> weak = weak_from_this();
  // The byte count is not looked at: the connection may have read the
  // bytes into its own buffer since the event was queued. A hang-up shows
  // as a failed sd_bus_process.
  source_->setEventHandler([weak](size_t) {
    if (auto self = weak.lock()) self->processSome();
  });
  source_->resume();
  return true;
}

void DistributedNotificationCenter::processSome() {
  for (int n = 0; n < kBatch && bus_; ++n) {
    const int r = sd_bus_process(bus_->bus, nullptr);
    if (r < 0) {
      closeOnQueue();
      return;
    }
    if (r == 0) return;
  }
  if (!bus_) return;
  // More messages may wait in the connection's own buffer, where the
  // descriptor's readiness does not show them.
  queue_->async([self = shared_from_this()] { self->processSome(); });
}

bool DistributedNotificationCenter::addObserver(
    const std::string& name, const std::optional<std::string>& object,
    Handler handler) {
  bool added = false;
  auto add = [&] {
    if (!bus_) return;
    auto match = std::make_unique<Match>();
    match->name = name;
    match->object = object;
    match->handler = std::move(handler);
    const auto deliver = [](sd_bus_message* m, void* userdata,
                            sd_bus_error*) -> int {
      const auto& observer = *static_cast<Match*>(userdata);
      std::optional<DistributedNotification> notice = parse(m);
      if (notice && observer.wants(*notice)) observer.handler(*notice);
      return 0;
    };
    if (sd_bus_add_match(bus_->bus, &match->slot,
                         matchRule(name, object).c_str(), deliver,
                         match.get()) < 0) {
      return;
    }
    bus_->matches.push_back(std::move(match));
    added = true;
    // Waiting for the bus's answer may have read notices into the
    // connection's buffer, where the descriptor no longer shows them.
    queue_->async([self = shared_from_this()] { self->processSome(); });
  };
  assert(!queue_->isCurrent() && "addObserver from inside a handler");
  queue_->sync(add);
  return added;
}

bool DistributedNotificationCenter::postNotificationName(
    const std::string& name, const std::string& object,
    const DistributedUserInfo& userInfo) {
  bool posted = false;
  auto post = [&] {
    if (!bus_) return;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_->bus, &m, kBusObjectPath,
                                      kBusInterface, kBusMember);
    if (r >= 0)
      r = sd_bus_message_append(m, "ss", name.c_str(), object.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : userInfo) {
      if (r >= 0) r = appendEntry(m, key, value);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_send(bus_->bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) return;
    // sd_bus_send writes at once when it can; what a full socket buffer
    // held back is written now, so that posting is immediate.
    if (sd_bus_get_events(bus_->bus) & POLLOUT) sd_bus_flush(bus_->bus);
    posted = true;
  };
  if (queue_->isCurrent()) {
    post();
  } else {
    queue_->sync(post);
  }
  return posted;
}

bool DistributedNotificationCenter::isConnected() {
  bool connected = false;
  queue_->sync([&] { connected = bus_ != nullptr; });
  return connected;
}

void DistributedNotificationCenter::close() {
  assert(!queue_->isCurrent() && "close from inside a handler");
  queue_->sync([this] { closeOnQueue(); });
}

void DistributedNotificationCenter::closeOnQueue() {
  if (!bus_) return;
  std::shared_ptr<Bus> bus = std::move(bus_);
  if (!source_) return;  // bus goes now: nothing watches its descriptor.
  // The connection (and its descriptor) ends with the cancellation handler,
  // once epoll no longer watches the descriptor.
  source_->setCancelHandler([bus] {});
  source_->cancel();
  source_.reset();
}

}  // namespace hostlink
