// A host application's own classes under the names that the host kit uses
// inside: a NotificationCenter and a Notification, a
// DistributedNotificationCenter, and a dispatch:: with a SerialQueue and a
// main queue, each declared as the kit's own are so that their symbols are
// spelled alike, but made differently. Linked into the example host beside
// the installed kit (tools/tests/example_host.sh): the host must link, with
// no name defined twice, and run, the kit with its classes and the host
// with these. Before main, the host's classes are checked to be its own,
// and one line says so.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

struct Notification {
  std::string name;
  int code = 0;
};

class NotificationCenter {
 public:
  static NotificationCenter& defaultCenter();
  // Counts the notices posted; returns how many there were.
  int post(const std::string& name, int code);

 private:
  int posted_ = 0;
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

int NotificationCenter::post(const std::string& name, int code) {
  const Notification notice{name, code};
  return notice.code == code ? ++posted_ : -1;
}

class DistributedNotificationCenter {
 public:
  static std::shared_ptr<DistributedNotificationCenter> connectToSessionBus();
  const char* where() const { return "the host's own bus"; }
};

std::shared_ptr<DistributedNotificationCenter>
DistributedNotificationCenter::connectToSessionBus() {
  return std::make_shared<DistributedNotificationCenter>();
}

namespace dispatch {

class SerialQueue {
 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  static SerialQueue* current();
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  auto queue = std::make_shared<SerialQueue>();
  queue->label_ = "host: " + std::move(label);
  return queue;
}

SerialQueue* SerialQueue::current() { return nullptr; }

std::shared_ptr<SerialQueue> mainQueue() {
  static const std::shared_ptr<SerialQueue> queue = SerialQueue::create("main");
  return queue;
}

}  // namespace dispatch

namespace {

// Each answer is the one these classes give, not the kit's.
[[maybe_unused]] const bool kOwnNamesChecked = [] {
  const bool own =
      NotificationCenter::defaultCenter().post("KXLocalPort", 7) == 1 &&
      NotificationCenter::defaultCenter().post("KXLocalPort", 8) == 2 &&
      dispatch::SerialQueue::create("pages")->label() == "host: pages" &&
      dispatch::mainQueue()->label() == "host: main" &&
      dispatch::SerialQueue::current() == nullptr &&
      std::string(
          DistributedNotificationCenter::connectToSessionBus()->where()) ==
          "the host's own bus";
  if (!own) {
    std::fprintf(stderr, "host: its own classes answer as the kit's do\n");
    std::exit(1);
  }
  std::printf("host: its own NotificationCenter, dispatch:: and bus work\n");
  return own;
}();

}  // namespace
