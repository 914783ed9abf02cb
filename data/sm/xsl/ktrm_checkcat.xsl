<?xml version="1.0" encoding="UTF-8"?>
<!--
  Catalog check frame of the custom package wizard. Input: the lite repository's catalog.
  Parameters: lang (two-letter language), operator ('true' lets the user pick packages) and
  os_filter_key (an operating system; empty for all). Lists the packages for that operating
  system; the form shows the choice on the wizard's last page, in the frame's parent.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="lang" select="'en'"/>
  <xsl:param name="operator" select="'false'"/>
  <xsl:param name="os_filter_key"/>

  <xsl:template match="/">
    <xsl:variable name="os">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$os_filter_key"/></xsl:call-template>
    </xsl:variable>
    <xsl:variable name="packages"
        select="/dtxsrcatalog/dtx_package[string($os) = '' or @os = string($os)]"/>
    <html lang="{translate($lang, '&lt;&gt;&amp;&quot;', '')}">
      <xsl:call-template name="head">
        <xsl:with-param name="title">Packages</xsl:with-param>
      </xsl:call-template>
      <body>
        <h2>Step 2: packages<xsl:if test="string($os) != ''"> for <span class="os"><xsl:value-of select="$os"/></span></xsl:if></h2>
        <xsl:choose>
          <xsl:when test="not($packages)">
            <p class="empty">The repository holds no package for this choice.</p>
          </xsl:when>
          <xsl:otherwise>
            <!-- The wizard page holding this frame shows the last step, inside the console. -->
            <form method="get" action="/ktrepository/createcsp" target="_parent">
              <input type="hidden" name="operatingsystem" value="{$os}"/>
              <table class="grid">
                <tr><th></th><th>Package</th><th>Operating system</th><th>Version</th></tr>
                <xsl:for-each select="$packages">
                  <tr>
                    <td>
                      <xsl:if test="$operator = 'true'">
                        <input type="checkbox" name="pkg" value="{@key}"/>
                      </xsl:if>
                    </td>
                    <td class="key"><xsl:value-of select="@key"/></td>
                    <td><xsl:value-of select="@os"/></td>
                    <td><xsl:value-of select="@version"/></td>
                  </tr>
                </xsl:for-each>
              </table>
              <xsl:if test="$operator = 'true'">
                <p>
                  <label for="cspname">Name of the custom package</label>
                  <input type="text" id="cspname" name="cspname" value="custom"/>
                  <input type="submit" value="Next"/>
                </p>
              </xsl:if>
            </form>
          </xsl:otherwise>
        </xsl:choose>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
