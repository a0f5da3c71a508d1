/*
 * Holds the demo page's HTML as one constant, with names in double braces where the variable parts
 * go. The closing braces belong to each name, so {{EMAIL}} does not match at the start of
 * {{EMAIL_HEADER}}.
 */
#include "accessdemo/page_template.hpp"

namespace pellix {

// The text filled in for {{HEAD}} ends inside an open style element after a line feed, so the
// template goes straight on with the closing line. {{STATUS_CLASS}} sits in a quoted attribute;
// "ok" and "warn" have colours in pageStyle. {{CLAIM_ROWS}} lies in a two-column grid, so each
// claim needs a key cell followed by a value cell.
const std::string_view accessDemoTemplate = R"html({{HEAD}}  </style>
</head>
<body>
  <main>
    <header>
      <div class="status {{STATUS_CLASS}}">{{STATUS_TEXT}}</div>
      <h1>{{TITLE}}</h1>
      <p>This page is served by the local Pellix proxy at <strong>{{HOST}}</strong>.</p>
      {{LOGOUT_BUTTON}}
    </header>
    <section>
      <h2>Identity</h2>
      <div class="grid">
        <div class="key">Authenticated email</div><div class="value">{{EMAIL}}</div>
        <div class="key">Normalized email</div><div class="value">{{NORMALIZED_EMAIL}}</div>
        <div class="key">Cf-Access-Authenticated-User-Email</div><div class="value">{{EMAIL_HEADER}}</div>
        <div class="key">JWT assertion</div><div class="value">{{JWT_STATUS}}</div>
      </div>
    </section>
    <section>
      <h2>Access JWT Claims</h2>
      <p class="note">These claims are decoded for display by this local proxy only. Application code should still validate the JWT signature, issuer and audience before trusting it.</p>
      <div class="grid">
        {{CLAIM_ROWS}}
      </div>
    </section>
    <section>
      <h2>Login Check</h2>
      <p>If this page shows no email, open the protected HTTPS URL so that Cloudflare Access can run its login flow with your external identity provider before the request reaches this proxy.</p>
      {{DEMO_LINK}}
      <ol class="steps">
        <li>Start Pellix and keep cloudflared connected.</li>
        <li>Open the protected demo URL in a browser.</li>
        <li>Complete the Cloudflare Access identity provider prompt.</li>
        <li>Return here and confirm the email and JWT claims are visible.</li>
      </ol>
    </section>
  </main>
</body>
</html>
)html";

}  // namespace pellix
