// The base of the home library's interfaces.
#pragma once

namespace Home {

class InterfaceDummyBase {};

template <class T, class Base = InterfaceDummyBase>
class Interface : public virtual Base {
 public:
  virtual ~Interface() = default;
};

}  // namespace Home
