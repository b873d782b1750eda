#include "app/serve.hpp"

namespace drovanel::app {

int main(int, char**) { return 0; }

}  // namespace drovanel::app
