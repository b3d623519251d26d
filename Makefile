# kelvo: build, test, demonstrate and measure the package.
#
#   make demo      the main job: a short demonstration on R's own data sets
#   make test      the tests, against the package installed in ./.rlib
#   make sanitize  the same tests under AddressSanitizer and UBSan
#   make test-userflags  the tests against a build with a user's aggressive
#                  compiler flags (-march=native -ffp-contract=fast)
#   make test-portable   the tests against the portable fallbacks of the
#                  compiler extensions (-DKELVO_PORTABLE)
#   make bench     timings against named yardsticks, and of the other builds
#   make check     R CMD build + R CMD check --as-cran on the tarball
#   make check-nosuggests  the same check without the suggested packages
#                  (testthat aside, for the tests; NOSUGGESTS_KEEP= for none)
#
# Everything is installed into project-local libraries (git-ignored); the
# only thing installed outside the project is Debian packages, when missing
# and when we are root.

RLIB     ?= $(CURDIR)/.rlib
BUILD    := $(CURDIR)/.build
SETUP    := sh tools/setup.sh

# What R CMD INSTALL sees: the package files, staged so that builds with
# different flags never share object files.
PKG_FILES := DESCRIPTION NAMESPACE configure configure.win cleanup cleanup.win $(wildcard R man inst tests) src
PKG_DEPS  := DESCRIPTION NAMESPACE configure configure.win $(shell find R man inst src tests -type f 2>/dev/null | grep -v -e '\.o$$' -e '\.so$$')

.PHONY: all setup setup-bench install install-san install-userflags install-portable test sanitize test-userflags test-portable demo bench check check-nosuggests docs clean

all: test

setup:
	@$(SETUP) required r-base-dev r-cran-testthat:testthat
	@$(SETUP) optional r-cran-zoo:zoo r-cran-xts:xts r-cran-future.apply:future.apply \
	  r-cran-forecast:forecast r-cran-generics:generics r-cran-broom:broom

setup-bench: setup
	@$(SETUP) optional r-cran-bench:bench r-cran-robustbase:robustbase r-cran-data.table:data.table \
	  r-cran-forecast:forecast r-cran-strucchange:strucchange python3-scipy%scipy.stats

# stage DIR: a fresh copy of the package sources.
define stage
	rm -rf $(1) && mkdir -p $(1) && cp -R $(PKG_FILES) $(1)/ && rm -f $(1)/src/*.o $(1)/src/*.so $(1)/src/engine/*.o
endef

$(BUILD)/install.stamp: $(PKG_DEPS) | setup
	@mkdir -p $(RLIB) $(BUILD)
	$(call stage,$(BUILD)/kelvo)
	R CMD INSTALL --no-multiarch -l $(RLIB) $(BUILD)/kelvo
	@touch $@

install: setup $(BUILD)/install.stamp

test: install
	KELVO_LIB=$(RLIB) Rscript tools/run-tests.R

# flavour NAME: the package built with $(BUILD)/Makevars-NAME as the user's
# Makevars, whose text is the printf format NAME_MAKEVARS, and installed into
# .rlib-NAME with the extra R CMD INSTALL options NAME_INSTALL.
define flavour
$(BUILD)/Makevars-$(1): Makefile
	@mkdir -p $(BUILD)
	printf '$$($(1)_MAKEVARS)' > $$@

$(BUILD)/install-$(1).stamp: $(PKG_DEPS) $(BUILD)/Makevars-$(1) | setup
	@mkdir -p $(CURDIR)/.rlib-$(1)
	$$(call stage,$(BUILD)/kelvo-$(1))
	R_MAKEVARS_USER=$(BUILD)/Makevars-$(1) R CMD INSTALL --no-multiarch $$($(1)_INSTALL) \
	  -l $(CURDIR)/.rlib-$(1) $(BUILD)/kelvo-$(1)
	@touch $$@

install-$(1): setup $(BUILD)/install-$(1).stamp
endef

# The sanitizer build: R itself is not instrumented, so the runtime is
# preloaded; leaks are R's own business (its allocator keeps memory to the
# end), so leak detection is off, and every other report is fatal. A failed
# allocation returns null, as without ASan, so that the tests can check the
# R error the library makes of it. The C helpers of the tests are built with
# the same flags.
SAN_FLAGS    := -DKELVO_PORTABLE_KERNEL -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
san_MAKEVARS := CFLAGS = $(SAN_FLAGS)\nCXXFLAGS = $(SAN_FLAGS)\nCXX17FLAGS = $(SAN_FLAGS)\nLDFLAGS = -fsanitize=address,undefined\n
san_INSTALL  := --no-test-load
SANLIB       := $(CURDIR)/.rlib-san

sanitize: install-san
	R_MAKEVARS_USER=$(BUILD)/Makevars-san KELVO_LIB=$(SANLIB) \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	Rscript tools/run-tests.R

# A build with the flags a user may well have in ~/.R/Makevars: R puts them
# after the package's own, so they must not be able to change a bit of any
# result. The tests themselves run without them: the C transcriptions the
# tests compare with are built with R's default flags.
USER_FLAGS         := -O2 -march=native -ffp-contract=fast
userflags_MAKEVARS := CFLAGS = $(USER_FLAGS)\nCXXFLAGS = $(USER_FLAGS)\nCXX17FLAGS = $(USER_FLAGS)\n

test-userflags: install-userflags
	KELVO_LIB=$(CURDIR)/.rlib-userflags Rscript tools/run-tests.R

# The portable fallbacks of every compiler extension, with R's own flags
# otherwise: they must give the same bits.
portable_MAKEVARS := CXX17FLAGS += -DKELVO_PORTABLE\n

test-portable: install-portable
	KELVO_LIB=$(CURDIR)/.rlib-portable Rscript tools/run-tests.R

$(foreach f,san userflags portable,$(eval $(call flavour,$(f))))

demo: install
	KELVO_LIB=$(RLIB) Rscript tools/demo.R

bench: setup-bench install install-portable install-userflags
	KELVO_LIB=$(RLIB) Rscript bench/run.R

clean:
	rm -rf $(BUILD) $(RLIB) $(CURDIR)/.rlib-* kelvo.Rcheck kelvo_*.tar.gz demo-output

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

# The same check on a machine where the suggested packages are not
# installed, as CRAN runs it too: the package, its examples and its tests
# must get by without them. Debian installs R packages into its site
# library, which R finds through R_LIBS_SITE (and a user's through
# R_LIBS_USER), so both point at a library of our own here, which holds
# the packages of NOSUGGESTS_KEEP and what they need, and nothing else; R's
# own library holds every hard dependency of kelvo. By default testthat is
# kept, so that the tests run and those that need another suggested package
# skip; `make check-nosuggests NOSUGGESTS_KEEP=` keeps none at all.
# With packages it cannot find, --as-cran asks CRAN's package table whether
# they are orphaned, over the network, which this check does without (like
# the incoming checks): R_CRAN_WEB points it at a local table without rows.
NOSUGGESTS_KEEP ?= testthat
NOSUGGESTS_DIR := $(BUILD)/check-nosuggests
NOSUGGESTS_LIB := $(NOSUGGESTS_DIR)/library
NOSUGGESTS_ENV := R_LIBS= R_LIBS_SITE=$(NOSUGGESTS_LIB) R_LIBS_USER=$(NOSUGGESTS_LIB) \
	R_CRAN_WEB=file://$(NOSUGGESTS_DIR)/offline-cran

check-nosuggests: setup
	@mkdir -p $(NOSUGGESTS_DIR)/offline-cran/web/packages
	Rscript tools/nosuggests-library.R $(NOSUGGESTS_LIB) $(NOSUGGESTS_KEEP)
	Rscript -e 'saveRDS(data.frame(Package = character(), Maintainer = character()), "$(NOSUGGESTS_DIR)/offline-cran/web/packages/packages.rds")'
	$(call stage,$(NOSUGGESTS_DIR)/kelvo)
	cd $(NOSUGGESTS_DIR) && R CMD build --no-build-vignettes kelvo
	cd $(NOSUGGESTS_DIR) && $(CHECK_ENV) $(NOSUGGESTS_ENV) R CMD check --as-cran --no-manual kelvo_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' $(NOSUGGESTS_DIR)/kelvo.Rcheck/00check.log

# Regenerates NAMESPACE and man/ from the roxygen comments in R/.
docs:
	@$(SETUP) required r-cran-roxygen2:roxygen2
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'
