/*
 * Gives every delegate operation a do-nothing default, so a subclass overrides only the operations
 * it offers. The three defaults that return a value return what the socket already assumes for an
 * operation that is not offered.
 */
#include "pagehost/Socket/QueueSocketDelegate.h"

// The bodies below are never called for an operation that is not offered;
// they exist so that a delegate overrides only what it offers.

std::shared_ptr<dispatch::SerialQueue>
QueueSocketDelegate::newSocketQueueForConnectionFromAddress(
    const sockaddr_storage&, const std::shared_ptr<QueueSocket>&) {
  // A null queue means the same as not offering the operation: the new socket makes its own queue.
  return nullptr;
}

void QueueSocketDelegate::socketDidAcceptNewSocket(
    const std::shared_ptr<QueueSocket>&, std::shared_ptr<QueueSocket>) {}

void QueueSocketDelegate::socketDidDisconnect(
    const std::shared_ptr<QueueSocket>&,
    const std::optional<base::ErrorValue>&) {}

void QueueSocketDelegate::socketDidReadData(const std::shared_ptr<QueueSocket>&,
                                            Bytes, int64_t) {}

void QueueSocketDelegate::socketDidReadPartialDataOfLength(
    const std::shared_ptr<QueueSocket>&, uint64_t, int64_t) {}

double QueueSocketDelegate::socketShouldTimeoutReadWithTag(
    const std::shared_ptr<QueueSocket>&, int64_t, double, uint64_t) {
  // 0 grants no extra time, so the read times out, as it does when this operation is not offered.
  return 0;
}

void QueueSocketDelegate::socketDidCloseReadStream(
    const std::shared_ptr<QueueSocket>&) {}

void QueueSocketDelegate::socketDidWriteDataWithTag(
    const std::shared_ptr<QueueSocket>&, int64_t) {}

void QueueSocketDelegate::socketDidWritePartialDataOfLength(
    const std::shared_ptr<QueueSocket>&, uint64_t, int64_t) {}

double QueueSocketDelegate::socketShouldTimeoutWriteWithTag(
    const std::shared_ptr<QueueSocket>&, int64_t, double, uint64_t) {
  // As for reads, 0 lets the write time out.
  return 0;
}
