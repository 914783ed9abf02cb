<?xml version="1.0" encoding="UTF-8"?>
<!--
  The inventory page. Input: the inventory document (softwareInventory, local or extended by the
  repository). Parameters: mandatory_sp, Inv_failed, operator, ktrlinks ('true' or 'false'),
  taskId and zaphversion (texts), repository_set ('true' when the settings name a repository),
  catalog_read (when the catalog shown in place of the repository's answer was read, UTC) and
  catalog_refused (why that answer was refused; empty while it is awaited).
  Every value is written through the normal output escaping;
  the only links are relative.
  An operator gets a form per offered version, and one for all of them when there are several,
  posting to the install wizard's selection page: packageList (the package files, joined by ","
  since the page reads one field of each name), displayName, taskId and Min_Dependency.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:param name="mandatory_sp" select="'false'"/>
  <xsl:param name="Inv_failed" select="'false'"/>
  <xsl:param name="taskId"/>
  <xsl:param name="operator" select="'false'"/>
  <xsl:param name="zaphversion"/>
  <xsl:param name="ktrlinks" select="'false'"/>
  <xsl:param name="repository_set" select="'true'"/>
  <xsl:param name="catalog_read"/>
  <xsl:param name="catalog_refused"/>

  <xsl:variable name="inv" select="/softwareInventory"/>
  <xsl:variable name="status" select="$inv/installedSoftware/status"/>

  <xsl:key name="offer" match="availableVersion" use="string(package)"/>
  <!-- Offers the wizard can take, each package once (a name with a "," would split in its list). -->
  <xsl:variable name="offers"
      select="$inv/installedSoftware/swItemList/swItem/availableVersions/availableVersion
              [normalize-space(package) != '' and not(contains(package, ','))]
              [generate-id() = generate-id(key('offer', string(package))[1])]"/>

  <xsl:template match="/">
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>Software inventory</title>
        <link rel="stylesheet" type="text/css" href="/ktagent/dtxwh.css"/>
      </head>
      <body>
        <h1>Software inventory</h1>
        <p class="version">Agent version <xsl:value-of select="$zaphversion"/></p>
        <xsl:if test="$inv/created/@utcDateTime">
          <p class="created">Inventory of <xsl:value-of select="$inv/created/@utcDateTime"/> UTC</p>
        </xsl:if>
        <xsl:if test="$Inv_failed = 'true'">
          <p class="warning" id="invFailed">The host's management agents did not answer: only
            the agent's own components are listed.</p>
        </xsl:if>
        <xsl:if test="$catalog_read != '' and $catalog_refused = ''">
          <p class="warning" id="awaited">
            <xsl:text>The repository's answer is still awaited: shown is its last answer, read at </xsl:text>
            <xsl:value-of select="$catalog_read"/>
            <xsl:text> UTC.</xsl:text>
          </p>
        </xsl:if>
        <xsl:if test="$catalog_read != '' and $catalog_refused != ''">
          <p class="warning" id="refused">
            <xsl:text>The repository's answer was not taken (</xsl:text>
            <xsl:value-of select="$catalog_refused"/>
            <xsl:text>): shown is its last answer, read at </xsl:text>
            <xsl:value-of select="$catalog_read"/>
            <xsl:text> UTC.</xsl:text>
          </p>
        </xsl:if>
        <xsl:if test="//busy">
          <p class="warning" id="busy">The repository is rebuilding its catalog. The offered
            versions will follow later.</p>
        </xsl:if>
        <xsl:call-template name="overall"/>
        <xsl:call-template name="items"/>
        <xsl:if test="$operator = 'true' and count($offers) &gt; 1">
          <xsl:call-template name="install-form">
            <xsl:with-param name="offers" select="$offers"/>
            <xsl:with-param name="id" select="'installAll'"/>
            <xsl:with-param name="button" select="'Install all offered versions'"/>
            <xsl:with-param name="needs" select="'with the packages they need'"/>
          </xsl:call-template>
        </xsl:if>
        <p class="rom">System ROM: <span id="rom">
          <xsl:choose>
            <xsl:when test="normalize-space($inv/installedSoftware/BIOS/ROM) != ''">
              <xsl:value-of select="$inv/installedSoftware/BIOS/ROM"/>
            </xsl:when>
            <xsl:otherwise>-</xsl:otherwise>
          </xsl:choose>
        </span></p>
        <xsl:call-template name="ignored"/>
        <xsl:if test="$operator = 'true'">
          <p class="actions"><a href="inventory?clear=true">Read the inventory again</a></p>
        </xsl:if>
        <xsl:if test="$ktrlinks = 'true'">
          <p class="actions"><a href="/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&amp;format=html">The agent's own repository</a></p>
        </xsl:if>
        <p class="task">Task <xsl:value-of select="$taskId"/></p>
      </body>
    </html>
  </xsl:template>

  <xsl:template name="overall">
    <xsl:choose>
      <xsl:when test="not($status) and $repository_set = 'false'">
        <p class="status" id="status">No repository is set: the installed software alone is
          shown. The settings name the repository.</p>
      </xsl:when>
      <xsl:when test="not($status)">
        <p class="status" id="status">No repository answer: the installed software alone is shown.</p>
      </xsl:when>
      <xsl:otherwise>
        <p class="status" id="status" data-value="{$status/@value}">
          <xsl:choose>
            <xsl:when test="$status/@value = '0'">The installed software is current.</xsl:when>
            <xsl:when test="$status/@value = '1'">Updates are available.</xsl:when>
            <xsl:otherwise>The installed software does not match the reference bundle.</xsl:otherwise>
          </xsl:choose>
          <xsl:if test="$status/@not_equal_status = 'yes'">
            <xsl:text> Installed versions differ from the bundle's.</xsl:text>
          </xsl:if>
          <xsl:if test="$mandatory_sp = 'true'">
            <xsl:text> The reference bundle is mandatory.</xsl:text>
          </xsl:if>
        </p>
        <xsl:if test="$inv/bundle/name/name_xlate">
          <p class="bundle">Reference bundle: <xsl:value-of select="$inv/bundle/name/name_xlate[@lang='en']"/></p>
        </xsl:if>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="items">
    <table id="items" class="grid">
      <tr><th>Component</th><th>Key</th><th>Installed</th><th>Offered</th></tr>
      <xsl:for-each select="$inv/installedSoftware/swItemList/swItem">
        <tr>
          <xsl:if test="key/@not_equal_status = 'yes'">
            <xsl:attribute name="class">differs</xsl:attribute>
          </xsl:if>
          <td><xsl:value-of select="name/name_xlate"/></td>
          <td class="key"><xsl:value-of select="key"/></td>
          <td><xsl:value-of select="installedVer"/></td>
          <td>
            <xsl:for-each select="availableVersions/availableVersion">
              <div class="offered">
                <xsl:value-of select="@value"/>
                <xsl:text> (</xsl:text>
                <xsl:value-of select="@category"/>
                <xsl:text>, </xsl:text>
                <xsl:value-of select="package"/>
                <xsl:text>)</xsl:text>
                <xsl:if test="$operator = 'true' and normalize-space(package) != ''
                              and not(contains(package, ','))">
                  <xsl:call-template name="install-form">
                    <xsl:with-param name="offers" select="."/>
                    <xsl:with-param name="button" select="'Install'"/>
                    <xsl:with-param name="needs" select="'with the packages it needs'"/>
                  </xsl:call-template>
                </xsl:if>
              </div>
            </xsl:for-each>
          </td>
        </tr>
      </xsl:for-each>
    </table>
  </xsl:template>

  <!-- A form of the wizard's selection page for a set of offers. -->
  <xsl:template name="install-form">
    <xsl:param name="offers"/>
    <xsl:param name="id"/>
    <xsl:param name="button"/>
    <xsl:param name="needs"/>
    <form class="install" method="post" action="/ktagent/install">
      <xsl:if test="$id != ''"><xsl:attribute name="id"><xsl:value-of select="$id"/></xsl:attribute></xsl:if>
      <input type="hidden" name="taskId" value="{$taskId}"/>
      <input type="hidden" name="packageList">
        <xsl:attribute name="value">
          <xsl:for-each select="$offers">
            <xsl:value-of select="package"/>
            <xsl:if test="position() != last()">,</xsl:if>
          </xsl:for-each>
        </xsl:attribute>
      </input>
      <input type="hidden" name="displayName">
        <xsl:attribute name="value">
          <xsl:for-each select="$offers">
            <xsl:value-of select="../../name/name_xlate"/>
            <xsl:text> </xsl:text>
            <xsl:value-of select="@value"/>
            <xsl:if test="position() != last()">, </xsl:if>
          </xsl:for-each>
        </xsl:attribute>
      </input>
      <label><input type="checkbox" name="Min_Dependency" value="true" checked="checked"/>
        <xsl:text> </xsl:text><xsl:value-of select="$needs"/></label>
      <xsl:text> </xsl:text>
      <input type="submit" value="{$button}"/>
    </form>
  </xsl:template>

  <xsl:template name="ignored">
    <xsl:if test="$inv/installedSoftware/ignoreitemlist/ignoreitem">
      <h2>Ignored components</h2>
      <table id="ignored" class="grid">
        <tr><th>Key</th><th>Version</th></tr>
        <xsl:for-each select="$inv/installedSoftware/ignoreitemlist/ignoreitem">
          <tr><td><xsl:value-of select="key"/></td><td><xsl:value-of select="version"/></td></tr>
        </xsl:for-each>
      </table>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
