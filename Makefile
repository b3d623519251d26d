# kelvo: build, test, demonstrate and measure the package.
#
#   make demo      the main job: a short demonstration on R's own data sets
#   make test      the tests, against the package installed in ./.rlib
#   make sanitize  the same tests under AddressSanitizer and UBSan
#   make bench     timings against named yardsticks
#   make check     R CMD build + R CMD check --as-cran on the tarball
#
# Everything is installed into project-local libraries (git-ignored); the
# only thing installed outside the project is Debian packages, when missing
# and when we are root.

RLIB     ?= $(CURDIR)/.rlib
SANLIB   ?= $(CURDIR)/.rlib-san
BUILD    := $(CURDIR)/.build
SETUP    := sh tools/setup.sh

# What R CMD INSTALL sees: the package files, staged so that builds with
# different flags never share object files.
PKG_FILES := DESCRIPTION NAMESPACE configure cleanup $(wildcard R man inst tests) src
PKG_DEPS  := DESCRIPTION NAMESPACE configure $(shell find R man inst src tests -type f 2>/dev/null | grep -v -e '\.o$$' -e '\.so$$')

.PHONY: all setup setup-bench install install-san test sanitize demo bench check docs clean

all: test

setup:
	@$(SETUP) required r-base-dev r-cran-testthat:testthat
	@$(SETUP) optional r-cran-zoo:zoo r-cran-future.apply:future.apply

setup-bench: setup
	@$(SETUP) optional r-cran-bench:bench r-cran-robustbase:robustbase r-cran-data.table:data.table \
	  r-cran-forecast:forecast r-cran-strucchange:strucchange python3-scipy%scipy.stats

# stage DIR: a fresh copy of the package sources.
define stage
	rm -rf $(1) && mkdir -p $(1) && cp -R $(PKG_FILES) $(1)/ && rm -f $(1)/src/*.o $(1)/src/*.so
endef

$(BUILD)/install.stamp: $(PKG_DEPS) | setup
	@mkdir -p $(RLIB) $(BUILD)
	$(call stage,$(BUILD)/kelvo)
	R CMD INSTALL --no-multiarch -l $(RLIB) $(BUILD)/kelvo
	@touch $@

install: setup $(BUILD)/install.stamp

test: install
	KELVO_LIB=$(RLIB) Rscript tools/run-tests.R

# The sanitizer build: R itself is not instrumented, so the runtime is
# preloaded; leaks are R's own business (its allocator keeps memory to the
# end), so leak detection is off, and every other report is fatal.
SAN_FLAGS := -DKELVO_PORTABLE_KERNEL -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
SAN_ENV    = R_MAKEVARS_USER=$(BUILD)/Makevars-san

$(BUILD)/Makevars-san: Makefile
	@mkdir -p $(BUILD)
	printf 'CFLAGS = %s\nCXXFLAGS = %s\nCXX17FLAGS = %s\nLDFLAGS = -fsanitize=address,undefined\n' \
	  '$(SAN_FLAGS)' '$(SAN_FLAGS)' '$(SAN_FLAGS)' > $@

$(BUILD)/install-san.stamp: $(PKG_DEPS) $(BUILD)/Makevars-san | setup
	@mkdir -p $(SANLIB)
	$(call stage,$(BUILD)/kelvo-san)
	$(SAN_ENV) R CMD INSTALL --no-multiarch --no-test-load -l $(SANLIB) $(BUILD)/kelvo-san
	@touch $@

install-san: setup $(BUILD)/install-san.stamp

sanitize: install-san
	$(SAN_ENV) KELVO_LIB=$(SANLIB) \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	Rscript tools/run-tests.R

demo: install
	KELVO_LIB=$(RLIB) Rscript tools/demo.R

bench: setup-bench install
	KELVO_LIB=$(RLIB) Rscript bench/run.R

clean:
	rm -rf $(BUILD) $(RLIB) $(SANLIB) kelvo.Rcheck kelvo_*.tar.gz demo-output

# R CMD check on the built tarball, as CRAN would run it (without the manual,
# which needs LaTeX, and without the incoming checks, which need the network).
CHECK_ENV := _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	_R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false

check: setup
	@$(SETUP) required devscripts@checkbashisms
	@mkdir -p $(BUILD)/check
	$(call stage,$(BUILD)/check/kelvo)
	cd $(BUILD)/check && R CMD build --no-build-vignettes kelvo
	cd $(BUILD)/check && $(CHECK_ENV) R CMD check --as-cran --no-manual kelvo_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' $(BUILD)/check/kelvo.Rcheck/00check.log

# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
docs:
	@$(SETUP) required r-cran-roxygen2:roxygen2
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'
