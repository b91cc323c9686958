/*
 * Keeps one service registration on the Avahi daemon, all of it run on a single process-wide
 * threaded poll. publish creates an Avahi client; once the client runs, its state callback creates
 * an entry group, adds the service with the stored TXT list and commits it. The group callback
 * then marks the registration done or, on a name collision, retries under Avahi's alternative
 * name. stop and the client's collision and failure states drop the group and the registered flag,
 * so name() reports nothing until the daemon confirms a new registration.
 */
#include "pagehost/Core/DNSSDService.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <mutex>
#include <utility>

namespace {

// The advertisement thread: made once, never stopped or freed.
AvahiThreadedPoll* advertisementThread() {
  // Built once, under the language's rule for function-local statics; a poll that fails to start
  // is freed, and the null result stays for the life of the process, so every later block is
  // dropped.
  static AvahiThreadedPoll* const thread = [] {
    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    if (poll != nullptr && avahi_threaded_poll_start(poll) < 0) {
      avahi_threaded_poll_free(poll);
      poll = nullptr;
    }
    return poll;
  }();
  return thread;
}

// Avahi takes names without the final dot of their DNS form.
std::string withoutFinalDot(std::string name) {
  // "local." becomes "local"; an empty domain stays empty, and registerService then passes null in
  // its place.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

DNSSDService::DNSSDService(std::string domain, std::string type,
                           std::string name, uint16_t port)
    : domain_(withoutFinalDot(std::move(domain))),
      type_(withoutFinalDot(std::move(type))),
      requestedName_(std::move(name)),
      port_(port) {}

// stop frees the client, and its group with it, before the TXT list this object owns is freed.
DNSSDService::~DNSSDService() {
  stop();
  avahi_string_list_free(txt_);
}

bool DNSSDService::startAdvertisementThreadIfNeeded() {
  return advertisementThread() != nullptr;
}

void DNSSDService::performAdvertisementBlock(
    const std::function<void()>& block) {
  AvahiThreadedPoll* thread = advertisementThread();
  if (thread == nullptr) return;
  // Avahi runs its callbacks on the poll thread with this lock held, so the block never runs at
  // the same time as clientCallback or groupCallback.
  avahi_threaded_poll_lock(thread);
  block();
  avahi_threaded_poll_unlock(thread);
}

Bytes DNSSDService::dataFromTXTRecordDictionary(
    const std::map<std::string, Bytes>& dictionary) {
  Bytes data;
  // Entries come out in key order; {"path": "/"} gives the byte 6 and then "path=/". An entry of
  // 300 bytes keeps only its first 255, which cuts the value, or even the key, short.
  for (const auto& [key, value] : dictionary) {
    // A TXT string holds at most 255 bytes; longer entries are cut.
    const size_t length = std::min<size_t>(key.size() + 1 + value.size(), 255);
    Bytes entry(key.begin(), key.end());
    entry.push_back('=');
    entry.insert(entry.end(), value.begin(), value.end());
    entry.resize(length);
    data.push_back(static_cast<uint8_t>(length));
    data.insert(data.end(), entry.begin(), entry.end());
  }
  return data;
}

void DNSSDService::publish() {
  if (client_ != nullptr) return;
  // name_ starts again from the requested name, since an earlier collision may have replaced it.
  name_ = requestedName_;
  // error is not read: when the client cannot be made, client_ stays null and nothing is
  // registered.
  int error = 0;
  // The callback may run inside avahi_client_new, before client_ is set.
  client_ = avahi_client_new(
      avahi_threaded_poll_get(advertisementThread()), AvahiClientFlags(0),
      [](AvahiClient* client, AvahiClientState state, void* context) {
        clientCallback(client, state, context);
      },
      this, &error);
}

void DNSSDService::setTXTRecordData(const std::optional<Bytes>& data) {
  avahi_string_list_free(txt_);
  txt_ = nullptr;
  if (data && !data->empty()) {
    // A record that does not parse leaves no TXT record at all.
    if (avahi_string_list_parse(data->data(), data->size(), &txt_) < 0) {
      txt_ = nullptr;
    }
  }
  // Only a group that already holds the service is updated; otherwise the new txt_ is what
  // registerService adds next time.
  if (group_ != nullptr && !avahi_entry_group_is_empty(group_)) {
    avahi_entry_group_update_service_txt_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
        name_.c_str(), type_.c_str(), domain_.c_str(), txt_);
  }
}

void DNSSDService::stop() {
  resetRegistration();
  if (client_ != nullptr) {
    avahi_client_free(client_);  // Frees its entry groups too.
    client_ = nullptr;
  }
}

std::optional<std::string> DNSSDService::name() const {
  if (!registered_) return std::nullopt;
  return name_;
}

void DNSSDService::resetRegistration() {
  if (group_ != nullptr) {
    avahi_entry_group_free(group_);
    group_ = nullptr;
  }
  registered_ = false;
}

void DNSSDService::clientCallback(AvahiClient* client, int state,
                                  void* context) {
  auto* self = static_cast<DNSSDService*>(context);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      self->registerService(client);
      return;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is changing; register again once it runs.
      self->resetRegistration();
      return;
    case AVAHI_CLIENT_FAILURE:
      self->resetRegistration();
      return;
    default:
      return;
  }
}

void DNSSDService::groupCallback(AvahiEntryGroup* group, int state,
                                 void* context) {
  auto* self = static_cast<DNSSDService*>(context);
  // A callback from a group other than the current one is ignored. While group_ is still null, as
  // it is during avahi_entry_group_new, any group's callback is taken.
  if (self->group_ != nullptr && self->group_ != group) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      self->registered_ = true;
      return;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      char* alternative = avahi_alternative_service_name(self->name_.c_str());
      self->name_ = alternative;
      avahi_free(alternative);
      // The client is read from the group before resetRegistration frees that group.
      AvahiClient* client = avahi_entry_group_get_client(group);
      self->resetRegistration();
      self->registerService(client);
      return;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      self->registered_ = false;
      return;
    default:
      return;
  }
}

void DNSSDService::registerService(AvahiClient* client) {
  if (group_ == nullptr) {
    group_ = avahi_entry_group_new(
        client,
        [](AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
          groupCallback(group, state, context);
        },
        this);
    if (group_ == nullptr) return;
  }
  if (!avahi_entry_group_is_empty(group_)) return;
  // An empty name stands for the host name; a null host name leaves it empty.
  if (name_.empty()) {
    const char* host = avahi_client_get_host_name(client);
    name_ = host != nullptr ? host : "";
  }
  // Each local collision moves on to Avahi's next alternative name, for at most 16 tries; any
  // other result ends the loop, and only a success is committed.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int result = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
        name_.c_str(), type_.c_str(),
        domain_.empty() ? nullptr : domain_.c_str(), nullptr, port_, txt_);
    if (result != AVAHI_ERR_COLLISION) {
      if (result >= 0) avahi_entry_group_commit(group_);
      return;
    }
    char* alternative = avahi_alternative_service_name(name_.c_str());
    name_ = alternative;
    avahi_free(alternative);
  }
}
