/*
 * Gives the engine service two throwable error types behind one interface, so a single handler for
 * Exception can report either. Each object keeps its reason, origin strings and line in one heap
 * record that its copies share, and the description text is looked up from the reason when asked
 * for.
 */
#pragma once
// The engine service's error classes.  AvEngine::Exception deliberately has no
// standard base: a handler for std::exception does not catch it.
#include <memory>
#include <string>

#include "avengine/enums.h"

namespace AvEngine {

class Exception {
 public:
  virtual ~Exception() = default;
  virtual const char* Description() const = 0;
  virtual const char* Subsystem() const = 0;
  virtual const char* File() const = 0;
  virtual unsigned int Line() const = 0;
};

template <class ReasonT>
class BaseErrorImpl {
 public:
  // The strings are copied, so the caller's buffers may go away afterwards. A null subsystem or
  // file is stored as an empty string, because building a std::string from null is undefined.
  BaseErrorImpl(ReasonT reason, const char* subsystem, const char* file, unsigned int line)
      : reason(reason), subsystem(subsystem ? subsystem : ""), file(file ? file : ""), line(line) {}
  virtual ~BaseErrorImpl() = default;

  ReasonT reason;
  std::string subsystem;
  std::string file;
  unsigned int line;
};

class Error : public Exception {
 public:
  struct Reason {
    enum Type : int32_t {
      // Because the values start at -1, Description() finds its text at reason + 1; a new value
      // needs a matching text and a higher limit there.
      Undefined = -1,
      NoError = 0,
      CreateManagerError = 1,
      CreateBasesManagerError = 2,
      ScannerBroken = 3,
      ScannerBusy = 4,
      UnsupportedScanObject = 5,
      NetworkError = 6,
    };
  };

  Error(Reason::Type reason, const char* subsystem, const char* file, unsigned int line);

  const char* Description() const override;
  // The pointer belongs to the shared record and stays valid as long as some copy of this error
  // exists.
  const char* Subsystem() const override { return impl_->subsystem.c_str(); }
  const char* File() const override { return impl_->file.c_str(); }
  unsigned int Line() const override { return impl_->line; }
  Reason::Type Reason() const { return impl_->reason; }

 private:
  std::shared_ptr<BaseErrorImpl<Reason::Type>> impl_;
};

class AvBasesLoadError : public Exception {
 public:
  AvBasesLoadError(LoadBasesFailedReason::Type reason, const char* subsystem, const char* file, unsigned int line);

  const char* Description() const override;
  const char* Subsystem() const override { return impl_->subsystem.c_str(); }
  const char* File() const override { return impl_->file.c_str(); }
  unsigned int Line() const override { return impl_->line; }
  LoadBasesFailedReason::Type Reason() const { return impl_->reason; }

 private:
  std::shared_ptr<BaseErrorImpl<LoadBasesFailedReason::Type>> impl_;
};

}  // namespace AvEngine
