// The test peer as a program: a stand-in for the service and the phones of its test accounts
// on loopback. It writes its test CA into a folder, prints one JSON line that tells a process
// how to reach it (with the CA of its media hosts), and runs until SIGINT or SIGTERM. The
// folder also keeps its accounts, devices and keys: started again with the same folder, it
// listens on the same port with the same keys, and the devices linked before log in again.
//
//   peer [--dir DIR] [--control-port N] [--refs N] [--refuse-upgrade STATUS]
//        [--cert-fault NAME] [--env-file FILE]
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "parlo/util/bytes.h"
#include "testing/peer/control.h"
#include "testing/peer/media_server.h"

namespace {

namespace fs = std::filesystem;
using meridian::testing::peer::CertFault;

[[noreturn]] void usageStop(const std::string& why) {
  std::cerr << "peer: " << why << "\n"
            << "usage: peer [--dir DIR] [--control-port N] [--refs N] [--refuse-upgrade STATUS]\n"
            << "            [--cert-fault NAME] [--env-file FILE]\n";
  std::exit(2);
}

const std::map<std::string, CertFault>& certFaults() {
  static const std::map<std::string, CertFault> faults = {
      {"intermediate-signature", CertFault::IntermediateSignature},
      {"leaf-signature", CertFault::LeafSignature},
      {"short-intermediate-signature", CertFault::ShortIntermediateSignature},
      {"intermediate-issuer-serial", CertFault::IntermediateIssuerSerial},
      {"leaf-issuer-serial", CertFault::LeafIssuerSerial},
      {"short-intermediate-key", CertFault::ShortIntermediateKey},
      {"leaf-key-mismatch", CertFault::LeafKeyMismatch},
      {"leaf-expired", CertFault::LeafExpired},
      {"intermediate-not-yet-valid", CertFault::IntermediateNotYetValid},
      {"missing-leaf", CertFault::MissingLeaf},
      {"garbage", CertFault::Garbage},
  };
  return faults;
}

int number(const std::string& flag, const std::string& text, int lo, int hi) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < lo || v > hi) {
    usageStop(flag + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  meridian::testing::peer::StandInOptions options;
  std::string dir;
  std::string envFile;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") usageStop("plays the service on loopback");
    if (i + 1 >= argc) usageStop(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--dir") {
      dir = value;
    } else if (flag == "--env-file") {
      envFile = value;
    } else if (flag == "--control-port") {
      options.controlPort = static_cast<uint16_t>(number(flag, value, 0, 65535));
    } else if (flag == "--refs") {
      options.refs = number(flag, value, 1, 64);
    } else if (flag == "--refuse-upgrade") {
      options.peer.refuseUpgradeStatus = number(flag, value, 100, 599);
    } else if (flag == "--cert-fault") {
      auto it = certFaults().find(value);
      if (it == certFaults().end()) usageStop("unknown certificate fault \"" + value + "\"");
      options.peer.certFault = it->second;
    } else {
      usageStop("unknown flag " + flag);
    }
  }
  std::error_code ec;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "meridian-peer-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) usageStop("cannot make a folder for the CA file");
    dir = tmpl;
  }
  fs::create_directories(dir, ec);
  if (ec) usageStop("cannot make " + dir + ": " + ec.message());

  // The accounts, devices and keys stay in the folder: linked devices log in again after a
  // restart with the same folder.
  options.stateDir = dir;
  auto standIn = meridian::testing::peer::StandIn::Start(options);
  if (!standIn) {
    std::cerr << "peer: " << standIn.error().message() << "\n";
    return 1;
  }
  auto& peer = (*standIn)->Peer();
  const fs::path caFile = fs::absolute(fs::path(dir) / "ca.pem");
  {
    std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
    out << peer.TrustedCAs();
    if (!out) {
      std::cerr << "peer: cannot write " << caFile.string() << "\n";
      return 1;
    }
  }
  // The media hosts have a CA of their own.
  const fs::path mediaCAFile = fs::absolute(fs::path(dir) / "media-ca.pem");
  {
    std::ofstream out(mediaCAFile, std::ios::binary | std::ios::trunc);
    out << (*standIn)->Media().TrustedCAs();
    if (!out) {
      std::cerr << "peer: cannot write " << mediaCAFile.string() << "\n";
      return 1;
    }
  }
  const std::string rootKey = parlo::util::hexEncode(peer.RootKey().Pub);
  if (!envFile.empty()) {
    std::ofstream out(envFile, std::ios::trunc);
    out << "PARLO_SERVICE_URL=" << peer.URL() << "\nPARLO_CERT_ROOT_KEY=" << rootKey
        << "\nPARLO_CA_FILE=" << caFile.string() << "\nPARLO_MEDIA_CA_FILE=" << mediaCAFile.string()
        << "\nPARLO_WEB_VERSION_URL=" << (*standIn)->WebVersionURL()
        << "\nPEER_CONTROL_URL=" << (*standIn)->ControlURL() << "\n";
    if (!out) {
      std::cerr << "peer: cannot write " << envFile << "\n";
      return 1;
    }
  }
  boost::json::object line{{"url", peer.URL()},
                           {"rootKey", rootKey},
                           {"caFile", caFile.string()},
                           {"mediaCAFile", mediaCAFile.string()},
                           {"webVersionURL", (*standIn)->WebVersionURL()},
                           {"control", (*standIn)->ControlURL()}};
  std::cout << boost::json::serialize(line) << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  standIn->reset();
  return 0;
}
