#pragma once

namespace drovanel::app {

// The process entry point: serves, or with "download-agent" fetches the agent and exits.
int main(int argc, char** argv);

}  // namespace drovanel::app
