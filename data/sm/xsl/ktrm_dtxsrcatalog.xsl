<?xml version="1.0" encoding="UTF-8"?>
<!--
  The lite repository's catalog page. Input: the catalog "dtxsrcatalog.xml", or the placeholder
  document while the catalog is rebuilt. Parameters: operator ('true' for a user who may open
  the repository folder page) and is_locked ('true' while the catalog is rebuilt).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="operator"/>
  <xsl:param name="is_locked"/>
  <xsl:variable name="catalog" select="'/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog'"/>

  <xsl:template match="/">
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Repository catalog</xsl:with-param>
        <xsl:with-param name="refresh"><xsl:if test="$is_locked = 'true'">30</xsl:if></xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Repository catalog</h1>
        <xsl:choose>
          <xsl:when test="$is_locked = 'true'">
            <p class="note" id="locked">The catalog is being rebuilt from the repository
            folder. This page shows it again when the rebuild has ended.</p>
          </xsl:when>
          <xsl:otherwise>
            <p class="note">Catalog of <xsl:value-of select="count(dtxsrcatalog/dtx_package)"/>
            <xsl:choose>
              <xsl:when test="count(dtxsrcatalog/dtx_package) = 1"> package</xsl:when>
              <xsl:otherwise> packages</xsl:otherwise>
            </xsl:choose>, built <xsl:value-of select="dtxsrcatalog/@stamp"/> (UTC).</p>
            <xsl:if test="dtxsrcatalog/dtx_bundle">
              <h2>Bundles</h2>
              <table class="grid" id="bundles">
                <tr><th>Bundle</th><th>Version</th><th>Category</th><th>Packages</th></tr>
                <xsl:for-each select="dtxsrcatalog/dtx_bundle">
                  <xsl:sort select="@name"/>
                  <tr>
                    <td>
                      <a>
                        <xsl:attribute name="href">
                          <xsl:value-of select="$catalog"/>
                          <xsl:text>&amp;bundle=</xsl:text>
                          <xsl:call-template name="query-value"><xsl:with-param name="text" select="@key"/></xsl:call-template>
                        </xsl:attribute>
                        <xsl:value-of select="@name"/>
                      </a>
                    </td>
                    <td><xsl:value-of select="@version"/></td>
                    <td><xsl:value-of select="@category"/></td>
                    <td><xsl:value-of select="count(package)"/></td>
                  </tr>
                </xsl:for-each>
              </table>
            </xsl:if>
            <h2>Packages</h2>
            <table class="grid" id="packages">
              <tr><th>Package</th><th>Name</th><th>Version</th><th>Category</th><th>Size</th></tr>
              <xsl:for-each select="dtxsrcatalog/dtx_package">
                <xsl:sort select="@category"/>
                <xsl:sort select="@key"/>
                <tr>
                  <td>
                    <a>
                      <xsl:attribute name="href">
                        <xsl:value-of select="$catalog"/>
                        <xsl:text>&amp;package=</xsl:text>
                        <xsl:call-template name="query-value"><xsl:with-param name="text" select="@key"/></xsl:call-template>
                      </xsl:attribute>
                      <xsl:value-of select="@key"/>
                    </a>
                  </td>
                  <td><xsl:value-of select="@name"/></td>
                  <td><xsl:value-of select="@version"/></td>
                  <td><xsl:value-of select="@category"/></td>
                  <td><xsl:value-of select="@size"/></td>
                </tr>
              </xsl:for-each>
            </table>
          </xsl:otherwise>
        </xsl:choose>
        <div class="actions">
          <xsl:if test="$operator = 'true'">
            <a href="/ktrepository/ktrmfolder">Repository folder</a>
          </xsl:if>
          <a href="/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/autoupdate">Automatic updates</a>
        </div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
