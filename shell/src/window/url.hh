#pragma once
// Placeholder: the WHATWG URL parser lands here.
