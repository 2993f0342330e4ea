# PALVO: build, test, demo and benchmarks. Everything goes through CMake into build/.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps test demo bench fuzz install check-sanitizers clean

all: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Installs what the build needs when it is missing (a stock Debian machine has most of it).
deps:
	@missing=""; \
	command -v cmake >/dev/null || missing="$$missing cmake"; \
	command -v g++ >/dev/null || missing="$$missing g++"; \
	[ -f /usr/include/zlib.h ] || missing="$$missing zlib1g-dev"; \
	[ -d /usr/include/gtest ] || missing="$$missing libgtest-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  (apt-get update -qq && apt-get install -y -qq $$missing) || \
	  { echo "could not install:$$missing" >&2; exit 1; }; \
	fi

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	bash examples/demo.sh $(BUILD)/bin

install: all
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
