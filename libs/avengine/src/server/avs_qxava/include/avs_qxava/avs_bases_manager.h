// The bases manager: owns the framework kernel (loaded through "loader.so")
// and the engine front built over it.
#pragma once

#include <cstdint>
#include <memory>

#include "avs_qxava/avs_engine.h"
#include "avs_qxava/interfaces.h"
#include "framework/kernel.h"

extern "C" {
// Rows of the system-library functions that the kernel fills at start.
extern vx::ImportRow import_table[];
// Forwards a trace call to the kernel's trace function; 0x80000040 without
// a kernel or without that function.
int32_t trace_func(void* object, uint32_t level, const char* format, ...);
}

namespace AvEngine {
namespace Server {

// The kernel's trace procedure: each text becomes one level-1 message of the
// trace subsystem "engine".
void TesselTraceFn(char* text);

class AVSBasesManagerImpl {
 public:
  explicit AVSBasesManagerImpl(const char* path);
  ~AVSBasesManagerImpl();
  AVSBasesManagerImpl(const AVSBasesManagerImpl&) = delete;
  AVSBasesManagerImpl& operator=(const AVSBasesManagerImpl&) = delete;

  void LoadBases(const char* path, IReloadBasesCallback& callback);
  BasesInfo GetBasesInfo();
  bool BasesLoaded() const { return m_basesLoaded; }
  bool InitEnvironment();
  std::shared_ptr<ZEDIdazov> GetEngine() const { return m_engine; }
  int32_t LastResult() const { return m_result; }

 private:
  void ReleaseKernel();
  void AdjustTraceLevels();

  void* m_library = nullptr;
  vx::hOBJ m_root = nullptr;
  int32_t m_result = 0;
  std::shared_ptr<ZEDIdazov> m_engine;
  bool m_basesLoaded = false;
  bool m_holdsRoot = false;  // this manager set g_root to m_root
};

class AVSBasesManager : public IBasesManager {
 public:
  explicit AVSBasesManager(const char* path);
  ~AVSBasesManager() override = default;
  void LoadBases(const char* path, IReloadBasesCallback& callback) override;
  BasesInfo GetBasesInfo() override;
  std::shared_ptr<ZEDIdazov> GetEngine();
  bool BasesLoaded();

 private:
  std::shared_ptr<AVSBasesManagerImpl> m_impl;
};

class AVSScannerImpl {
 public:
  AVSScannerImpl(std::shared_ptr<ZEDIdazov> engine, std::shared_ptr<AVSBasesManager> basesManager);
  virtual ~AVSScannerImpl();
  void ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results);
  void ScanObjectCancel(bool byTimeout) { m_engine->ScanObjectCancel(byTimeout); }

 private:
  std::shared_ptr<ZEDIdazov> m_engine;
  std::shared_ptr<AVSBasesManager> m_basesManager;
};

class AVSScanner : public IScanner {
 public:
  explicit AVSScanner(std::shared_ptr<AVSBasesManager> basesManager);
  void ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results) override;
  void ScanObjectCancel(bool byTimeout) override;

 private:
  std::shared_ptr<AVSScannerImpl> m_impl;
};

class AVSScannerFactoryImpl {
 public:
  explicit AVSScannerFactoryImpl(const char* path) : m_path(path ? path : "/tmp") {}
  std::shared_ptr<IScanner> CreateScanner(std::shared_ptr<IBasesManager> basesManager);
  std::shared_ptr<IBasesManager> CreateBasesManager();
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

class AVSScannerFactory : public IScannerFactory {
 public:
  explicit AVSScannerFactory(const char* path);
  ~AVSScannerFactory() override;
  std::shared_ptr<IScanner> CreateScanner(std::shared_ptr<IBasesManager> basesManager) override;
  std::shared_ptr<IBasesManager> CreateBasesManager() override;

 private:
  std::shared_ptr<AVSScannerFactoryImpl> m_impl;
};

}  // namespace Server
}  // namespace AvEngine
