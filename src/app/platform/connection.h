#pragma once
// Whether the machine is online. Injectable, so that tests never depend on the network.
#include <functional>

class TWebConnect {
public:
  virtual ~TWebConnect() = default;
  virtual bool Connected() const = 0;
};

// Online when some network interface other than loopback is up and running with an address.
class TSystemWebConnect : public TWebConnect {
public:
  bool Connected() const override;
};

// A fixed or test-controlled answer.
class TFixedWebConnect : public TWebConnect {
public:
  explicit TFixedWebConnect(bool connected) : connected_(connected) {}
  bool Connected() const override { return connected_; }
  void SetConnected(bool c) { connected_ = c; }

private:
  bool connected_;
};
