#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "parlo/util/context.h"
#include "parlo/util/strconv.h"
#include "parlo/util/worker_pool.h"
#include "pkg/amqp/connection.h"
#include "pkg/config/config.h"
#include "pkg/config/dotenv.h"
#include "pkg/console/console.h"
#include "pkg/database/migrate.h"
#include "pkg/database/pool.h"
#include "pkg/docs/docs.h"
#include "pkg/events/nats/nats_producer.h"
#include "pkg/events/rabbitmq/rabbitmq_producer.h"
#include "pkg/events/webhook/webhook_producer.h"
#include "pkg/events/websocket/websocket_producer.h"
#include "pkg/instance/handler.h"
#include "pkg/instance/repository.h"
#include "pkg/instance/service.h"
#include "pkg/label/repository.h"
#include "pkg/logger/logger.h"
#include "pkg/message/handler.h"
#include "pkg/message/repository.h"
#include "pkg/message/service.h"
#include "pkg/middleware/middleware.h"
#include "pkg/parlo/service/interfaces/registry.h"
#include "pkg/parlo/service/runtime.h"
#include "pkg/passkey/handler/handler.h"
#include "pkg/poll/handler.h"
#include "pkg/poll/service.h"
#include "pkg/routes/routes.h"
#include "pkg/sendMessage/handler.h"
#include "pkg/sendMessage/handler_interactive.h"
#include "pkg/sendMessage/service.h"
#include "pkg/server/engine.h"
#include "pkg/server/http_server.h"
#include "pkg/server/server_handler.h"
#include "pkg/storage/minio/minio_media_storage.h"

namespace {

using meridian::console::LevelErr;
using meridian::console::LevelInfo;
using meridian::console::LevelWarn;
using meridian::console::Log;
namespace fs = std::filesystem;

// How long a stop waits for the events of what the clients received, and of the sends it
// let finish, to reach their destinations.
constexpr std::chrono::seconds kDeliveryDrain{10};

// A fatal stop: the error with the local date and time and no level tag, then status 1.
[[noreturn]] void fatalStop(const std::string& text) {
  std::string line = meridian::console::localStamp(std::chrono::system_clock::now()) + " " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

// glibc gives every thread that allocates while the others hold their arenas one of its own,
// up to eight per core. Instances linking run on many threads at once, and every arena keeps
// its share of the free memory and the partly used pages the burst left: at a hundred idle
// instances, most of the process. One arena per core is as many as can allocate at once anyway.
// An operator's own MALLOC_ARENA_MAX or tunable wins.
void boundAllocatorArenas() {
#ifdef __GLIBC__
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::string_view(tunables).find("arena_max") != std::string_view::npos)) {
    return;
  }
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
}

std::string versionText() {
  std::string version = MERIDIAN_VERSION;
  if (version != "0.0.0") return version;
  std::ifstream in("VERSION");
  if (!in) return version;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string_view trimmed = parlo::util::Trim(text, parlo::util::AsciiSpace);
  if (trimmed.empty()) return version;
  return std::string(trimmed);
}

void usage(const char* program) {
  std::string text = std::string("Usage of ") + program + ":\n  -dev\n    \tEnable development mode\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The command line: the one boolean flag -dev (also --dev, -dev=true|false). Parsing stops
// at the first argument that is not a flag, and at "--".
bool parseFlags(int argc, char** argv) {
  bool dev = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(argv[0]);
      std::_Exit(0);
    }
    if (name != "dev") {
      std::string text = "flag provided but not defined: -" + std::string(name) + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      usage(argv[0]);
      std::_Exit(2);
    }
    if (!hasValue) {
      dev = true;
      continue;
    }
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
      dev = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      dev = false;
    } else {
      std::string text = "invalid boolean value \"" + std::string(value) + "\" for -dev: parse error\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      usage(argv[0]);
      std::_Exit(2);
    }
  }
  return dev;
}

std::shared_ptr<meridian::database::Pool> initPostgresAuthDB(const meridian::config::Config& cfg) {
  if (cfg.PostgresAuthDB.empty()) return nullptr;
  if (auto r = meridian::config::ensureDBExists(cfg.PostgresAuthDB); !r) {
    Log(LevelWarn, "Auto-setup auth DB failed (will try connecting anyway): {}", r.error().message());
  }
  // Opening connects, so this is where an unreachable server shows, as a failed ping would.
  auto pool = meridian::database::Pool::open(cfg.PostgresAuthDB);
  if (!pool) fatalStop("erro ao pingar banco AUTH PostgreSQL: " + pool.error().message());
  Log(LevelInfo, "Conectado ao banco AUTH PostgreSQL com pool configurado");
  return *pool;
}

std::string initAuthDB(const meridian::config::Config& cfg) {
  if (!cfg.PostgresAuthDB.empty()) return {};
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fatalStop(ec.message());
  fs::path folder = exe.parent_path();
  fs::path dbdata = folder / "dbdata";
  if (!fs::exists(dbdata, ec)) {
    fs::create_directories(dbdata, ec);
    if (!ec) fs::permissions(dbdata, fs::perms(0751), ec);
    if (ec) fatalStop("Could not create dbdata directory");
  }
  return folder.string();
}

std::shared_ptr<meridian::amqp::Connection> dialAmqp(const meridian::config::Config& cfg) {
  if (cfg.AmqpUrl.empty()) {
    Log(LevelInfo, "RabbitMQ URL not configured, skipping RabbitMQ connection");
    return nullptr;
  }
  Log(LevelInfo, "Attempting to connect to RabbitMQ...");
  auto conn = meridian::amqp::Connection::dial(cfg.AmqpUrl, std::chrono::seconds(30));
  if (!conn) {
    Log(LevelErr, "Failed to connect to RabbitMQ, err: {}", conn.error().message());
    Log(LevelInfo, "RabbitMQ producer will be created with reconnection capability");
    return nullptr;
  }
  Log(LevelInfo, "Successfully connected to RabbitMQ with heartbeat enabled");
  return std::move(*conn);
}

// Everything that lives as long as the process, built in one place.
struct App {
  meridian::parlo_service::Registries registries;
  std::unique_ptr<meridian::logger::LoggerManager> loggers;
  std::unique_ptr<meridian::events::rabbitmq::RabbitMQProducer> rabbitmqProducer;
  std::unique_ptr<meridian::events::nats::NatsProducer> natsProducer;
  std::unique_ptr<meridian::events::webhook::WebhookProducer> webhookProducer;
  std::unique_ptr<meridian::events::websocket::WebsocketProducer> websocketProducer;
  // Handed to the instance runtime once it exists; absent unless MINIO_ENABLED.
  std::unique_ptr<meridian::storage::MediaStorage> mediaStorage;
  std::unique_ptr<meridian::instance::InstanceRepository> instanceRepository;
  std::unique_ptr<meridian::message::MessageRepository> messageRepository;
  std::unique_ptr<meridian::label::LabelRepository> labelRepository;
  // Poll votes live in the device-store database.
  std::unique_ptr<meridian::poll::PollService> pollService;
  std::unique_ptr<meridian::poll::PollHandler> pollHandler;
  std::unique_ptr<meridian::sendmessage::sendService> sendService;
  std::unique_ptr<meridian::sendmessage::InteractiveHandler> interactiveHandler;
  std::unique_ptr<meridian::parlo_service::parloService> runtime;
  std::unique_ptr<meridian::instance::InstanceService> instances;
  std::unique_ptr<meridian::middleware::Middleware> authMiddleware;
  std::unique_ptr<meridian::instance::InstanceHandler> instanceHandler;
  std::unique_ptr<meridian::server::ServerHandler> serverHandler;
  // The account features: one service and one handler each, sharing the registry, runtime
  // and loggers.
  std::unique_ptr<meridian::user::UserService> userService;
  std::unique_ptr<meridian::user::UserHandler> userHandler;
  std::unique_ptr<meridian::newsletter::NewsletterService> newsletterService;
  std::unique_ptr<meridian::newsletter::NewsletterHandler> newsletterHandler;
  std::unique_ptr<meridian::chat::ChatService> chatService;
  std::unique_ptr<meridian::chat::ChatHandler> chatHandler;
  std::unique_ptr<meridian::label::LabelService> labelService;
  std::unique_ptr<meridian::label::LabelHandler> labelHandler;
  std::unique_ptr<meridian::group::GroupService> groupService;
  std::unique_ptr<meridian::group::GroupHandler> groupHandler;
  std::unique_ptr<meridian::call::CallService> callService;
  std::unique_ptr<meridian::call::CallHandler> callHandler;
  std::unique_ptr<meridian::community::CommunityService> communityService;
  std::unique_ptr<meridian::community::CommunityHandler> communityHandler;
  std::unique_ptr<meridian::sendmessage::SendHandler> sendHandler;
  std::unique_ptr<meridian::message::MessageService> messageService;
  std::unique_ptr<meridian::message::MessageHandler> messageHandler;
  meridian::routes::Routes routes;
  std::unique_ptr<meridian::server::Engine> engine;
};

// The repositories, instance runtime, feature services and their routes join here as they
// are built, in the order of the start-up.
std::unique_ptr<App> setupRouter(const std::shared_ptr<meridian::database::Pool>& db,
                                 const std::shared_ptr<meridian::database::Pool>& authDb,
                                 const meridian::config::Config& cfg,
                                 const std::shared_ptr<meridian::amqp::Connection>& amqp, const std::string& exeFolder,
                                 const std::string& version) {
  auto app = std::make_unique<App>();
  app->loggers = meridian::logger::NewLoggerManager(cfg);

  app->rabbitmqProducer = std::make_unique<meridian::events::rabbitmq::RabbitMQProducer>(
      amqp, cfg.AmqpGlobalEnabled, cfg.AmqpGlobalEvents, cfg.AmqpSpecificEvents, cfg.AmqpUrl, 3, *app->loggers);
  if (amqp) Log(LevelInfo, "RabbitMQ enabled");
  if (!cfg.NatsUrl.empty()) {
    Log(LevelInfo, "NATS enabled");
    app->natsProducer = meridian::events::nats::NewNatsProducer(cfg.NatsUrl, cfg.NatsGlobalEnabled,
                                                                cfg.NatsGlobalEvents, *app->loggers);
  } else {
    app->natsProducer = meridian::events::nats::NewNatsProducer("", false, {}, *app->loggers);
  }
  app->webhookProducer = std::make_unique<meridian::events::webhook::WebhookProducer>(cfg.WebhookUrl, *app->loggers);
  app->websocketProducer = std::make_unique<meridian::events::websocket::WebsocketProducer>(*app->loggers);
  if (cfg.AmqpGlobalEnabled && amqp) {
    Log(LevelInfo, "Creating global RabbitMQ queues...");
    if (auto r = app->rabbitmqProducer->CreateGlobalQueues(); !r) {
      Log(LevelErr, "Failed to create global RabbitMQ queues: {}", r.error().message());
    } else {
      Log(LevelInfo, "Global RabbitMQ queues created successfully");
    }
  }
  if (cfg.MinioEnabled) {
    // The bucket gets no public-read policy: received media are reached through their
    // presigned links only.
    auto storage = meridian::storage::NewMinioMediaStorage(cfg.MinioEndpoint, cfg.MinioAccessKey, cfg.MinioSecretKey,
                                                           cfg.MinioBucket, cfg.MinioRegion, cfg.MinioUseSSL);
    if (!storage) fatalStop(storage.error().message());
    app->mediaStorage = std::move(*storage);
  }

  app->instanceRepository =
      meridian::instance::NewTokenCachingRepository(meridian::instance::NewInstanceRepository(db));
  app->messageRepository = meridian::message::NewMessageRepository(db);
  app->labelRepository = meridian::label::NewLabelRepository(db);
  app->pollService = meridian::poll::NewPollService(authDb, *app->loggers);
  meridian::parlo_service::RuntimeOptions runtimeOptions;
  runtimeOptions.stores.messages = app->messageRepository.get();
  runtimeOptions.stores.labels = app->labelRepository.get();
  runtimeOptions.stores.media = app->mediaStorage.get();
  runtimeOptions.stores.polls = app->pollService.get();
  runtimeOptions.exPath = exeFolder;
  runtimeOptions.service.WebSocketURL = cfg.ParloServiceURL;
  if (cfg.ParloCertRootKey) runtimeOptions.service.CertRootKey = *cfg.ParloCertRootKey;
  runtimeOptions.http.TrustedCAs = cfg.ParloTrustedCAs;
  // Media hosts may have a CA of their own; without one they are checked as the service is.
  runtimeOptions.mediaHttp.TrustedCAs =
      cfg.ParloMediaTrustedCAs.empty() ? cfg.ParloTrustedCAs : cfg.ParloMediaTrustedCAs;
  runtimeOptions.webVersionURL = cfg.ParloWebVersionURL;
  app->runtime = meridian::parlo_service::NewParloService(
      *app->instanceRepository, cfg, app->registries,
      meridian::parlo_service::Producers{app->rabbitmqProducer.get(), app->natsProducer.get(),
                                         app->websocketProducer.get(), app->webhookProducer.get()},
      *app->loggers, runtimeOptions);
  app->instances = meridian::instance::NewInstanceService(*app->instanceRepository, app->registries, app->runtime.get(),
                                                          cfg, *app->loggers);
  app->engine = meridian::server::newEngine();
  app->authMiddleware = meridian::middleware::NewMiddleware(cfg, *app->instances);
  app->instanceHandler = meridian::instance::NewInstanceHandler(*app->instances, cfg);
  app->serverHandler = meridian::server::NewServerHandler();
  const auto clients = meridian::parlo_service::RegistryClients(app->registries);
  meridian::sendmessage::SendServiceDeps sendDeps;
  sendDeps.clientPointer = clients;
  sendDeps.parloService = app->runtime.get();
  sendDeps.config = &cfg;
  sendDeps.loggerWrapper = app->loggers.get();
  sendDeps.polls = app->pollService.get();
  sendDeps.linkPreview.userAgent = "Meridian/" + version;
  // Counted, so that a stop waits for the events of the sends it let finish.
  sendDeps.spawn = [runtime = app->runtime.get()](std::function<void()> job) {
    runtime->spawnDelivery(std::move(job));
  };
  app->sendService = meridian::sendmessage::NewSendService(std::move(sendDeps));
  app->sendHandler = meridian::sendmessage::NewSendHandler(*app->sendService);
  app->messageService = meridian::message::NewMessageService(meridian::message::MessageServiceDeps{
      clients, app->messageRepository.get(), app->runtime.get(), app->loggers.get(), &parlo::util::Clock::real(), "."});
  app->messageHandler = meridian::message::NewMessageHandler(*app->messageService);
  app->routes.authMiddleware = app->authMiddleware.get();
  app->routes.instanceHandler = app->instanceHandler.get();
  app->routes.serverHandler = app->serverHandler.get();
  const meridian::feature::Services features{app->registries, *app->runtime, *app->loggers};
  app->userService = meridian::user::NewUserService(features);
  app->userHandler = meridian::user::NewUserHandler(*app->userService);
  app->newsletterService = meridian::newsletter::NewNewsletterService(features);
  app->newsletterHandler = meridian::newsletter::NewNewsletterHandler(*app->newsletterService);
  app->chatService = meridian::chat::NewChatService(features);
  app->chatHandler = meridian::chat::NewChatHandler(*app->chatService);
  app->labelService = meridian::label::NewLabelService(features, *app->labelRepository);
  app->labelHandler = meridian::label::NewLabelHandler(*app->labelService);
  app->routes.userHandler = app->userHandler.get();
  app->routes.chatHandler = app->chatHandler.get();
  app->routes.newsletterHandler = app->newsletterHandler.get();
  app->callService = meridian::call::NewCallService(features);
  app->callHandler = meridian::call::NewCallHandler(*app->callService);
  app->routes.labelHandler = app->labelHandler.get();
  app->routes.callHandler = app->callHandler.get();
  app->groupService = meridian::group::NewGroupService(features);
  app->groupHandler = meridian::group::NewGroupHandler(*app->groupService);
  app->routes.groupHandler = app->groupHandler.get();
  app->communityService = meridian::community::NewCommunityService(features);
  app->communityHandler = meridian::community::NewCommunityHandler(*app->communityService);
  app->routes.communityHandler = app->communityHandler.get();
  app->pollHandler = std::make_unique<meridian::poll::PollHandler>(*app->pollService, *app->loggers);
  app->routes.pollHandler = app->pollHandler.get();
  app->interactiveHandler = std::make_unique<meridian::sendmessage::InteractiveHandler>(
      *app->sendService, meridian::sendmessage::InteractiveOptions{});
  app->routes.interactiveHandler = app->interactiveHandler.get();
  app->routes.sendHandler = app->sendHandler.get();
  app->routes.messageHandler = app->messageHandler.get();
  app->routes.AssignRoutes(*app->engine);
  meridian::events::websocket::registerWsRoute(*app->engine, cfg.GlobalApiKey, *app->websocketProducer);
  meridian::passkey::handler::RegisterRoutes(*app->engine, *app->runtime);
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  boundAllocatorArenas();
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for the main task's sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  meridian::docs::Register(meridian::docs::swaggerInfo());
  const std::string version = versionText();
  if (parseFlags(argc, argv)) {
    if (auto r = meridian::config::loadDotEnv(".env"); !r) fatalStop(r.error().message());
  }

  const meridian::config::Config cfg = meridian::config::Load();
  Log(LevelInfo, "Starting Meridian version {}", version);
  Log(LevelInfo, "[CONFIG] Protocol service: {}", cfg.ParloServiceURL);

  auto db = cfg.CreateUsersDB();
  if (!db) fatalStop(db.error().message());
  auto authDb = initPostgresAuthDB(cfg);
  const std::string exeFolder = initAuthDB(cfg);
  if (auto r = meridian::database::migrateMainTables(**db); !r) fatalStop(r.error().message());
  auto amqp = dialAmqp(cfg);

  auto app = setupRouter(*db, authDb, cfg, amqp, exeFolder, version);
  if (cfg.ConnectOnStartup) {
    parlo::util::spawn([&app, &cfg] { app->runtime->ConnectOnStartup(cfg.ClientName); });
  }

  const char* portEnv = std::getenv("SERVER_PORT");
  const std::string port = portEnv == nullptr ? "" : portEnv;
  meridian::server::ServerOptions opts;
  opts.bodyLimit = static_cast<size_t>(cfg.ServerMaxBodySize);
  opts.headerTimeout = std::chrono::seconds(cfg.ServerHeaderTimeout);
  opts.bodyTimeout = std::chrono::seconds(cfg.ServerBodyTimeout);
  opts.idleTimeout = std::chrono::seconds(cfg.ServerIdleTimeout);
  opts.maxConnections = static_cast<size_t>(cfg.ServerMaxConnections);
  meridian::server::HttpServer server(*app->engine, opts);

  std::thread serving([&] {
    Log(LevelInfo, "Iniciando servidor na porta {}", port);
    auto r = server.listen(":" + port);
    if (r) r = server.serve();
    if (!r && !r.error().is(meridian::server::ErrServerClosed)) fatalStop("server error: " + r.error().message());
  });

  int received = 0;
  sigwait(&signals, &received);

  Log(LevelInfo, "[SHUTDOWN] Signal received, shutting down...");
  if (auto r = server.shutdown(std::chrono::seconds(10)); !r) {
    Log(LevelErr, "[SHUTDOWN] Server forced to shutdown: {}", r.error().message());
  }
  serving.join();
  Log(LevelInfo, "[SHUTDOWN] Server exited");
  // The clients stop receiving first: what they acknowledged to the service until then is no
  // longer the service's to send again, so its events are delivered before the process ends.
  app->runtime->stopReceiving();
  {
    auto [ctx, cancel] = parlo::util::withTimeout(parlo::util::Context(), kDeliveryDrain);
    const size_t pending = app->runtime->awaitDeliveries(ctx);
    const bool posted = pending == 0 && app->webhookProducer->waitIdle(ctx);
    cancel();
    if (!posted) {
      Log(LevelWarn, "[SHUTDOWN] Event deliveries still pending after {} seconds are given up",
          std::chrono::duration_cast<std::chrono::seconds>(kDeliveryDrain).count());
    }
  }
  if (amqp) {
    if (auto r = amqp->close(); !r) Log(LevelErr, "Failed to close RabbitMQ connection, err: {}", r.error().message());
  }
  if (authDb) authDb->close();
  std::fflush(stdout);
  std::_Exit(0);
}
