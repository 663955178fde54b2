/*
 * Judges connectivity from the local interface list alone; nothing is sent, so an address without
 * internet access still counts.
 */
#include "app/platform/connection.h"

#include <QNetworkInterface>

bool TSystemWebConnect::Connected() const {
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    const auto f = i.flags();
    if (!(f & QNetworkInterface::IsUp) || !(f & QNetworkInterface::IsRunning) || (f & QNetworkInterface::IsLoopBack))
      continue;
    if (!i.addressEntries().isEmpty()) return true;
  }
  return false;
}
