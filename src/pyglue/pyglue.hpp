// The shared extension layer: include this one header in every module.
#pragma once

#include "ref.hpp"
#include "errors.hpp"
#include "convert.hpp"
#include "args.hpp"
#include "module.hpp"
#include "names.hpp"
#include "result.hpp"
#include "lock.hpp"
#include "guard.hpp"
#include "decl.hpp"
