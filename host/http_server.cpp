// Placeholder until the HTTP listener lands.
#include "http_server.h"

namespace zelq::host {

std::unique_ptr<HttpServer> HttpServer::start(const std::string &, SensorStatusFn, std::string &error)
{
	error = "the HTTP listener is not built yet";
	return nullptr;
}

}  // namespace zelq::host
