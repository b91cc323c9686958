// DNSSDService: one DNS service discovery registration (instance name,
// service type, domain, port, TXT record) made through the Avahi daemon.
// Used by HTTPServer to advertise itself while it runs.
//
// All Avahi work runs under the process's one advertisement thread (an
// Avahi threaded poll, started on first use and never stopped): every call
// on a DNSSDService, its construction and its destruction included, must be
// made inside performAdvertisementBlock, which holds that thread still while
// the block runs and returns when the block has.
//
// Failures are silent: without a daemon or a system bus, publish registers
// nothing and name() stays empty. A name taken by another host is replaced
// by Avahi's alternative ("Name #2"); an empty name stands for the
// machine's host name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pagehost/Socket/Bytes.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiStringList;

class DNSSDService {
 public:
  // type and domain as DNS-SD names, with or without their final "."
  // ("_http._tcp.", "local.").
  DNSSDService(std::string domain, std::string type, std::string name,
               uint16_t port);
  ~DNSSDService();
  DNSSDService(const DNSSDService&) = delete;
  DNSSDService& operator=(const DNSSDService&) = delete;

  // Starts the advertisement thread if it is not running yet. False when it
  // cannot be started (every later block is then dropped).
  static bool startAdvertisementThreadIfNeeded();
  // Runs block while the advertisement thread is held; drops it when the
  // thread cannot run. Requires: not called from inside a block.
  static void performAdvertisementBlock(const std::function<void()>& block);

  // TXT record data (DNS wire format: length-prefixed "key=value" strings)
  // of a dictionary.
  static Bytes dataFromTXTRecordDictionary(
      const std::map<std::string, Bytes>& dictionary);

  // Registers the service (asynchronously: the daemon answers later).
  void publish();
  // Sets the TXT record, now and for a later publish; nullopt clears it.
  void setTXTRecordData(const std::optional<Bytes>& data);
  // Withdraws the registration and lets go of the daemon.
  void stop();
  // The instance name the service is registered under, or nullopt while
  // nothing is registered.
  std::optional<std::string> name() const;

 private:
  static void clientCallback(AvahiClient* client, int state, void* context);
  static void groupCallback(AvahiEntryGroup* group, int state, void* context);
  void registerService(AvahiClient* client);
  void resetRegistration();

  const std::string domain_;
  const std::string type_;
  const std::string requestedName_;
  const uint16_t port_;
  std::string name_;
  AvahiStringList* txt_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool registered_ = false;
};
