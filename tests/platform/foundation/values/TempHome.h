#pragma once
// A fresh temporary HOME for one test, removed afterwards.
#include "tests/support/TestHome.h"

class TempHome : public cvtest::TestHome {
public:
    TempHome() : TestHome("cv-values-") {}
};
